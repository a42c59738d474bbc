// What every unwinder of the matrix evaluates: the opcodes the rule may use
// and how deep its stack may get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/dwarf_encoding.h"
#include "model/verdict_rule.h"

namespace model {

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
  return atom == model::dwarf::DW_OP_constu || atom == model::dwarf::DW_OP_plus || atom == model::dwarf::DW_OP_xor ||
         model::dwarf::is_breg(atom);
}

// The deepest the stack gets, counting the CFA the unwinder pushes first.
inline std::size_t stack_depth(const std::vector<Op>& ops) {
  std::size_t depth = 1, deepest = 1;
  for (const Op& op : ops) {
    if (op.atom == model::dwarf::DW_OP_plus || op.atom == model::dwarf::DW_OP_xor)
      --depth;
    else
      ++depth;
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

}  // namespace model
