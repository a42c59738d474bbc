// The verdict rule as data: its twelve constants, how they are drawn, the
// bytes of the call-frame instruction that carries it, and its value over a
// body.  The generator writes the rule from here; the solver and the tests
// read it back into the same shape.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwarf_encoding.h"

namespace verdict {

// Answer layout: a 5-byte lead, a 32-byte body of four little-endian words,
// a 5-byte tail.
inline constexpr std::size_t answer_size = 42;
inline constexpr std::size_t lead_offset = 0;
inline constexpr std::size_t lead_size = 5;
inline constexpr std::size_t body_offset = 5;
inline constexpr std::size_t body_size = 32;
inline constexpr std::size_t tail_offset = 37;
inline constexpr std::size_t tail_size = 5;
inline constexpr std::size_t word_count = 4;

// W1..W4 as words[0..3].
using Words = std::array<std::uint64_t, word_count>;

constexpr std::size_t word_position(std::size_t word) { return body_offset + 8 * word; }

inline Words words_of(std::string_view body) {
  Words words{};
  for (std::size_t w = 0; w < word_count; ++w) std::memcpy(&words[w], body.data() + 8 * w, 8);
  return words;
}

inline std::string body_of(const Words& words) {
  std::string body(body_size, '\0');
  for (std::size_t w = 0; w < word_count; ++w) std::memcpy(body.data() + 8 * w, &words[w], 8);
  return body;
}

// Group g (0-based, in the order written) reads one staging register:
// r15 (W4), r14 (W3), r13 (W2), r12 (W1).
constexpr unsigned group_register(std::size_t group) { return dwarf::reg_r15 - group; }
constexpr std::size_t group_word(std::size_t group) { return word_count - 1 - group; }

struct Rule {
  std::array<std::uint64_t, word_count> x{}, y{}, z{};  // indexed by group
  bool operator==(const Rule&) const = default;
};

// T = X xor Y xor (Z + V), all modulo 2^64.
constexpr std::uint64_t term(const Rule& rule, std::size_t group, std::uint64_t value) {
  return rule.x[group] ^ rule.y[group] ^ (rule.z[group] + value);
}

constexpr std::uint64_t sum(const Rule& rule, const Words& words) {
  std::uint64_t s = 0;
  for (std::size_t g = 0; g < word_count; ++g) s += term(rule, g, words[group_word(g)]);
  return s;
}

// The value of the group's word that makes its term equal to target.
constexpr std::uint64_t word_for_term(const Rule& rule, std::size_t group, std::uint64_t target) {
  return (rule.x[group] ^ rule.y[group] ^ target) - rule.z[group];
}

// splitmix64: small, well mixed and the same everywhere.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Every constant has its top bit set, so its ULEB128 form is always ten
// bytes and the rule's block always the same length: two checkers of one
// build configuration then differ only in their gate bytes and constants.
inline constexpr std::uint64_t constant_top_bit = std::uint64_t(1) << 63;
inline constexpr std::size_t constant_uleb128_size = 10;
// The block of the rule: per group three constu with their operands, a breg
// with its one-byte offset, plus and two xor; then three plus.
inline constexpr std::size_t operations_per_group = 7;
inline constexpr std::size_t rule_block_size =
    word_count * (3 * (1 + constant_uleb128_size) + 2 + 3) + (word_count - 1);

// X and Y come from the seed alone; each Z then makes its term zero for the
// given body, so the answer is accepted and no body word is stored whole.
// A group whose Z would fall below 2^63 is drawn again from the same stream.
inline Rule draw_rule(std::uint64_t seed, const Words& words) {
  SplitMix64 random{seed};
  Rule rule;
  for (std::size_t g = 0; g < word_count; ++g) {
    do {
      rule.x[g] = random.next() | constant_top_bit;
      rule.y[g] = random.next() | constant_top_bit;
      rule.z[g] = (rule.x[g] ^ rule.y[g]) - words[group_word(g)];
    } while (!(rule.z[g] & constant_top_bit));
  }
  return rule;
}

// One operation of the expression, as a reader such as libdw hands it back:
// the opcode and its first operand.
struct Op {
  std::uint8_t atom;
  std::uint64_t number;
  bool operator==(const Op&) const = default;
};

// The 31 operations, in order: per group constu X, constu Y, constu Z,
// breg<R> 0, plus, xor, xor; then plus three times.
inline std::vector<Op> operations(const Rule& rule) {
  std::vector<Op> ops;
  for (std::size_t g = 0; g < word_count; ++g) {
    ops.push_back({dwarf::DW_OP_constu, rule.x[g]});
    ops.push_back({dwarf::DW_OP_constu, rule.y[g]});
    ops.push_back({dwarf::DW_OP_constu, rule.z[g]});
    ops.push_back({dwarf::breg(group_register(g)), 0});
    ops.push_back({dwarf::DW_OP_plus, 0});
    ops.push_back({dwarf::DW_OP_xor, 0});
    ops.push_back({dwarf::DW_OP_xor, 0});
  }
  for (std::size_t i = 1; i < word_count; ++i) ops.push_back({dwarf::DW_OP_plus, 0});
  return ops;
}

// The reverse of operations(): the rule whose operations these are exactly.
inline std::optional<Rule> rule_from_operations(const std::vector<Op>& ops) {
  Rule rule;
  if (ops.size() != operations_per_group * word_count + word_count - 1) return std::nullopt;
  for (std::size_t g = 0; g < word_count; ++g) {
    rule.x[g] = ops[operations_per_group * g].number;
    rule.y[g] = ops[operations_per_group * g + 1].number;
    rule.z[g] = ops[operations_per_group * g + 2].number;
  }
  if (operations(rule) != ops) return std::nullopt;
  return rule;
}

// What each unwinder does with the rule's opcodes.  LLVM's libunwind (13 to
// 19 alike) aborts on several opcodes GNU's accepts, DW_OP_nop among them.
// So the rule keeps to opcodes every unwinder evaluates and a shallow stack.
//
// The deepest stack (as stack_depth counts it) that every unwinder of the
// matrix evaluates, measured by the probes (bench/stack_depth.sh): GNU's
// holds 64 entries and aborts on the 65th, the libunwind project's gives up
// on the frame at 65, LLVM's evaluates 99 and overruns its array unchecked
// at 100.
inline constexpr std::size_t deepest_stack_every_unwinder_evaluates = 64;

constexpr bool both_unwinders_evaluate(std::uint8_t atom) {
  return atom == dwarf::DW_OP_constu || atom == dwarf::DW_OP_plus || atom == dwarf::DW_OP_xor ||
         dwarf::is_breg(atom);
}

// The deepest the stack gets, counting the CFA the unwinder pushes first.
inline std::size_t stack_depth(const std::vector<Op>& ops) {
  std::size_t depth = 1, deepest = 1;
  for (const Op& op : ops) {
    if (op.atom == dwarf::DW_OP_plus || op.atom == dwarf::DW_OP_xor)
      --depth;
    else
      ++depth;
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

// A run of encoded bytes with what it is, so that the generated bytes and
// their comments come from the same place.
struct Piece {
  std::vector<std::uint8_t> bytes;
  std::string what;
};

inline std::string hex64(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 60; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xf];
  return out;
}

inline std::vector<Piece> expression_pieces(const Rule& rule) {
  std::vector<Piece> pieces;
  std::vector<Op> ops = operations(rule);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    pieces.push_back({{op.atom}, std::string(dwarf::op_name(op.atom))});
    if (op.atom == dwarf::DW_OP_constu) {
      std::string name = std::string(1, "XYZ"[i % operations_per_group]) + std::to_string(i / operations_per_group + 1);
      pieces.push_back({dwarf::uleb128(op.number), name + " = " + hex64(op.number) + " (ULEB128)"});
    } else if (dwarf::is_breg(op.atom)) {
      std::vector<std::uint8_t> offset;
      dwarf::append_sleb128(offset, static_cast<std::int64_t>(op.number));
      pieces.push_back({offset, "offset 0 (SLEB128)"});
    }
  }
  return pieces;
}

// DW_CFA_val_expression r12, block length, then the expression's pieces.
inline std::vector<Piece> val_expression_pieces(const std::vector<Piece>& expression) {
  std::size_t length = 0;
  for (const Piece& p : expression) length += p.bytes.size();
  std::vector<Piece> pieces{
      {{dwarf::DW_CFA_val_expression}, "DW_CFA_val_expression"},
      {dwarf::uleb128(dwarf::reg_r12), "register 12 (r12) (ULEB128)"},
      {dwarf::uleb128(length), "block length " + std::to_string(length) + " (ULEB128)"},
  };
  pieces.insert(pieces.end(), expression.begin(), expression.end());
  return pieces;
}

inline std::vector<Piece> instruction_pieces(const Rule& rule) {
  return val_expression_pieces(expression_pieces(rule));
}

inline std::string hex_byte(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[(value >> 4) & 0xf] + digits[value & 0xf];
}

// The assembler macro VERDICT_RULE: one .cfi_escape line a piece, each
// with a comment saying what its bytes are.
inline std::string verdict_rule_macro(const std::vector<Piece>& pieces) {
  std::string out = ".macro VERDICT_RULE\n";
  for (const Piece& piece : pieces) {
    out += "\t.cfi_escape ";
    for (std::size_t i = 0; i < piece.bytes.size(); ++i) out += (i ? ", " : "") + hex_byte(piece.bytes[i]);
    out += "\t/* " + piece.what + " */\n";
  }
  return out + ".endm\n";
}

// Printable ASCII other than space: what the body may hold.
constexpr bool is_body_byte(unsigned char c) { return c > 0x20 && c < 0x7f; }

inline bool all_body_bytes(std::uint64_t word) {
  for (int i = 0; i < 8; ++i)
    if (!is_body_byte(static_cast<unsigned char>(word >> (8 * i)))) return false;
  return true;
}

// A printable body other than `avoid` whose four terms cancel: three words
// drawn from the seed, the fourth solved.  Deterministic for a seed.
inline Words cancelling_body(const Rule& rule, const Words& avoid, std::uint64_t seed) {
  SplitMix64 random{seed};
  auto printable_word = [&] {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t(0x21 + random.next() % 94) << (8 * i);
    return word;
  };
  for (;;) {
    Words words{};
    for (std::size_t g = 1; g < word_count; ++g) words[group_word(g)] = printable_word();
    std::uint64_t others = 0;
    for (std::size_t g = 1; g < word_count; ++g) others += term(rule, g, words[group_word(g)]);
    words[group_word(0)] = word_for_term(rule, 0, 0 - others);
    if (all_body_bytes(words[group_word(0)]) && words != avoid) return words;
  }
}

}  // namespace verdict
