// The DWARF encodings the verdict rule is made of: call-frame and expression
// opcodes, x86-64 register numbers and LEB128.  The generator writes with
// these, the solver and the tests read back with them, so they cannot drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace model::dwarf {

// Call-frame instructions: the three that give a register a value rule.
inline constexpr std::uint8_t DW_CFA_val_offset = 0x14;
inline constexpr std::uint8_t DW_CFA_val_offset_sf = 0x15;
inline constexpr std::uint8_t DW_CFA_val_expression = 0x16;

constexpr bool is_value_rule_opcode(std::uint8_t op) {
  return op == DW_CFA_val_offset || op == DW_CFA_val_offset_sf || op == DW_CFA_val_expression;
}

// Expression operations.
inline constexpr std::uint8_t DW_OP_constu = 0x10;
inline constexpr std::uint8_t DW_OP_plus = 0x22;
inline constexpr std::uint8_t DW_OP_xor = 0x27;
// Not in the rule: probes of what unwinders do with an opcode the rule avoids.
inline constexpr std::uint8_t DW_OP_nop = 0x96;
inline constexpr std::uint8_t DW_OP_breg0 = 0x70;

inline constexpr std::uint8_t DW_OP_breg31 = 0x8f;

constexpr std::uint8_t breg(unsigned reg) { return static_cast<std::uint8_t>(DW_OP_breg0 + reg); }
constexpr bool is_breg(std::uint8_t op) { return op >= DW_OP_breg0 && op <= DW_OP_breg31; }

// x86-64 DWARF register numbers (System V psABI, figure 3.36).
inline constexpr unsigned reg_rbp = 6;
inline constexpr unsigned reg_r12 = 12;
inline constexpr unsigned reg_r13 = 13;
inline constexpr unsigned reg_r14 = 14;
inline constexpr unsigned reg_r15 = 15;

constexpr std::string_view register_name(unsigned reg) {
  switch (reg) {
    case reg_rbp: return "rbp";
    case reg_r12: return "r12";
    case reg_r13: return "r13";
    case reg_r14: return "r14";
    case reg_r15: return "r15";
    default: return "?";
  }
}

// A name for each opcode the rule uses, for comments and explanations.
constexpr std::string_view op_name(std::uint8_t op) {
  switch (op) {
    case DW_OP_constu: return "DW_OP_constu";
    case DW_OP_plus: return "DW_OP_plus";
    case DW_OP_xor: return "DW_OP_xor";
    case DW_OP_nop: return "DW_OP_nop";
    case breg(reg_r12): return "DW_OP_breg12";
    case breg(reg_r13): return "DW_OP_breg13";
    case breg(reg_r14): return "DW_OP_breg14";
    case breg(reg_r15): return "DW_OP_breg15";
    default: return "?";
  }
}

inline void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

inline void append_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
  for (;;) {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;  // arithmetic shift: the sign is kept
    bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    if (!done) byte |= 0x80;
    out.push_back(byte);
    if (done) return;
  }
}

inline std::vector<std::uint8_t> uleb128(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  append_uleb128(out, value);
  return out;
}

// Reads a ULEB128 at pos, advancing it.  Refuses one that runs past the end
// or does not fit in 64 bits, so hostile input cannot make it loop or wrap.
inline std::optional<std::uint64_t> read_uleb128(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; pos < size; shift += 7) {
    std::uint8_t byte = data[pos++];
    std::uint64_t bits = byte & 0x7f;
    if (shift >= 64 || (shift == 63 && bits > 1)) return std::nullopt;
    value |= bits << shift;
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

}  // namespace model::dwarf
