// An executable's code and call-frame information, read with libelf and
// libdw: the frame description entries and the rule each row gives a
// register.  Everything here takes the file as untrusted input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/verdict_rule.h"
#include "program/result.h"

struct Elf;
struct Dwarf_CFI_s;

namespace solver {

struct Range {
  std::uint64_t start = 0, end = 0;  // [start, end)
  bool contains(std::uint64_t address) const { return address >= start && address < end; }
  bool operator==(const Range&) const = default;
};

// A frame description entry: the code it covers, how many bytes of
// call-frame instructions describe it (what each lookup in it costs), and
// whether its instructions or its CIE's hold an opcode byte of a value rule.
// Without one no row of the entry can give a register a value rule, so a
// search for such rules need not ask libdw about the entry at all.
struct Entry : Range {
  std::uint64_t instruction_bytes = 0;
  bool may_give_value_rule = true;
  // Where the entry's own call-frame instructions lie in the file; empty
  // when they cannot be told apart from its augmentation data.
  std::uint64_t instructions_offset = 0, instructions_size = 0;
  // No instruction of the entry or its CIE names a register past any real
  // one's number; libdw is asked about no entry that does.
  bool registers_bounded = true;
};

enum class RuleKind {
  undefined,   // the caller's value cannot be recovered
  same_value,  // this frame leaves the register alone
  location,    // saved in memory (an offset or expression rule)
  value,       // computed (a value-offset or value-expression rule)
};

struct RegisterRule {
  RuleKind kind;
  Range row;                          // the addresses this rule holds for
  std::vector<model::Op> expression;  // without the CFA push and stack-value libdw adds
  bool expression_ok = true;          // every operation fits model::Op
};

class Image {
 public:
  // Parses an ELF image from its bytes, which it keeps; on failure, why.
  static program::Result<Image> parse(std::vector<std::uint8_t> bytes);
  // The same from bytes it reads where they lie, without a copy: they must
  // outlive the Image.
  static program::Result<Image> parse_in_place(std::span<const std::uint8_t> bytes);

  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;
  ~Image();

  // Which headers the call-frame information and the code were found
  // through: the section headers, or, where those are missing, unreadable,
  // lie past the end of the file, hold no .eh_frame or disagree with the
  // program headers, the program headers the loader and the unwinder use
  // (PT_GNU_EH_FRAME for .eh_frame, the executable PT_LOAD segments for
  // the code).  Offsets in the file mean the same either way.
  enum class HeadersUsed { sections, program_headers };
  HeadersUsed headers_used() const;

  // Every frame description entry in .eh_frame, in the order it holds them.
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry covering an address.
  std::optional<Entry> entry_at(std::uint64_t address) const;
  // The rule for a DWARF register at an address, as the unwinder sees it.
  std::optional<RegisterRule> rule_at(std::uint64_t address, int reg) const;
  // The rows of an entry for one register, in address order, with their
  // kinds but not their expressions (ask rule_at for one).  *complete says
  // whether they cover the whole entry: libdw reads no further than an
  // instruction it cannot decode.  Each row costs a pass over the entry's
  // instructions, charged to *budget (in bytes); the walk stops when the
  // budget runs out or at max_rows, so a hostile entry cannot make it slow.
  static constexpr std::size_t max_rows = 1024;
  std::vector<RegisterRule> rules_in(const Entry& entry, int reg, bool* complete = nullptr,
                                     std::uint64_t* budget = nullptr) const;
  // The addresses of every `call rel32` in executable sections (or
  // executable segments, read through the program headers) whose target
  // is the given address: a byte pattern, so some may lie inside other
  // instructions; disassemble to be sure.
  std::vector<std::uint64_t> direct_calls_to(std::uint64_t target) const;
  // The bytes of executable code for a range, if the file holds them all.
  std::optional<std::span<const std::uint8_t>> code(Range range) const;
  // Where the code of a range lies in the file, if the file holds it all.
  std::optional<std::uint64_t> file_offset(Range range) const;
  // The file's bytes, as parsed.
  std::span<const std::uint8_t> bytes() const;
  // A symbol's address, where the symbol table is still there.
  std::optional<std::uint64_t> symbol(std::string_view name) const;

 private:
  Image() = default;
  struct Handles;
  static program::Result<Image> parse_into(std::unique_ptr<Handles> handles);
  std::optional<RegisterRule> query(std::uint64_t address, int reg, bool with_expression) const;
  std::unique_ptr<Handles> handles_;
  std::vector<Entry> entries_;
};

}  // namespace solver
