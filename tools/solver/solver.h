// Recovers the answer a checker accepts from the executable alone: the gate
// bytes from its immediate comparisons, the body by inverting the verdict
// rule in its call-frame information.  No symbols are needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/verdict_rule.h"
#include "program/result.h"
#include "solver/elf_image.h"

namespace solver {

struct GateByte {
  std::size_t position;
  std::uint8_t value;
  std::uint64_t immediate_address = 0;  // where the comparison's immediate byte lies
  std::uint64_t immediate_offset = 0;   // and where that is in the file
};

struct Solution {
  std::vector<GateByte> gate;  // in the order the gate compares them
  model::Rule rule;
  solver::Entry raiser;        // the one entry with a value rule for r12
  solver::Range gate_routine;  // the routine that calls the raiser
  std::uint64_t rule_from;     // where the rule comes into force
  std::string answer;
};

// The solution for a checker's bytes, or why there is none.  The bytes are
// read where they lie, never copied, and only for the length of the call.
program::Result<Solution> solve(std::span<const std::uint8_t> bytes);

// What solve() reads, without asking that the answer can be typed: a copy
// whose gate was changed to a byte no one can type still shows its gate,
// rule and body.
program::Result<Solution> read_checker(std::span<const std::uint8_t> bytes);

// The verdict rule alone, for a copy whose gate can no longer be read.
program::Result<model::Rule> read_rule(std::span<const std::uint8_t> bytes);

// A second accepted answer: same lead and tail, a different printable body
// whose terms cancel.
std::string other_answer(const Solution& solution);

// What was found, for a person to read.
std::string explain(const Solution& solution);

}  // namespace solver
