// The libdw side of an Image: the rule each row of an entry gives a
// register, asked of libdw's call-frame information.
#include <dwarf.h>

#include <cstdlib>
#include <memory>

#include "solver/elf_image.h"
#include "solver/image_handles.h"

namespace solver {

std::optional<RegisterRule> Image::rule_at(std::uint64_t address, int reg) const { return query(address, reg, true); }

std::optional<RegisterRule> Image::query(std::uint64_t address, int reg, bool with_expression) const {
  Dwarf_Frame* frame = nullptr;
  if (dwarf_cfi_addrframe(handles_->cfi, address, &frame) != 0) return std::nullopt;
  std::unique_ptr<Dwarf_Frame, void (*)(void*)> owned(frame, std::free);
  RegisterRule rule{RuleKind::undefined, {}, {}};
  if (dwarf_frame_info(frame, &rule.row.start, &rule.row.end, nullptr) < 0) return std::nullopt;
  Dwarf_Op memory[3];
  Dwarf_Op* ops = nullptr;
  std::size_t count = 0;
  if (dwarf_frame_register(frame, reg, memory, &ops, &count) != 0) return std::nullopt;
  if (count == 0) {
    rule.kind = ops ? RuleKind::undefined : RuleKind::same_value;
    return rule;
  }
  // libdw hands back a location description: it pushes the CFA first and,
  // for a value rule, ends with DW_OP_stack_value.  Keep what is between.
  std::size_t first = 0, last = count;
  if (ops[last - 1].atom == DW_OP_stack_value) {
    rule.kind = RuleKind::value;
    --last;
  } else {
    rule.kind = RuleKind::location;
  }
  if (first < last && ops[first].atom == DW_OP_call_frame_cfa) ++first;
  if (!with_expression) return rule;
  for (std::size_t i = first; i < last; ++i) {
    if (ops[i].atom > 0xff || ops[i].number2 != 0) rule.expression_ok = false;
    rule.expression.push_back({static_cast<std::uint8_t>(ops[i].atom), ops[i].number});
  }
  return rule;
}

std::vector<RegisterRule> Image::rules_in(const Entry& entry, int reg, bool* complete, std::uint64_t* budget) const {
  std::vector<RegisterRule> rules;
  const std::uint64_t cost = entry.instruction_bytes + 1;
  for (std::uint64_t address = entry.start;
       entry.registers_bounded && address < entry.end && rules.size() < max_rows;) {
    if (budget) {
      if (*budget < cost) break;
      *budget -= cost;
    }
    auto rule = query(address, reg, false);
    // Rows cover an entry without gaps; one that does not is corrupt.
    if (!rule || rule->row.end <= address) break;
    address = rule->row.end;
    rules.push_back(std::move(*rule));
  }
  if (complete) *complete = !rules.empty() && rules.back().row.end >= entry.end;
  return rules;
}

}  // namespace solver
