// A checker made from another: every checker of one build configuration has
// the same layout and differs from another only in the gate's ten immediate
// bytes and the rule's twelve ten-byte constants.  A base checker is read as the
// solver reads a checker, which says where those bytes lie; stamping writes
// another answer's bytes there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "program/result.h"
#include "solver/solver.h"

namespace stamping {

// A stretch of the file that differs between answers.
struct Region {
  std::size_t offset = 0, size = 0;
  bool operator==(const Region&) const = default;
};

struct GatePlace {
  std::size_t position;  // the answer position the gate compares
  std::size_t offset;    // where its immediate byte lies in the file
};

struct BaseChecker {
  // The file's bytes, where they lie: in `kept`, which a copy shares, or
  // where they outlive every BaseChecker (the base checker variants carries,
  // in the program's own image), `kept` then empty.
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> kept;
  std::vector<GatePlace> gate;  // in the order the gate compares
  // Where each constant's ten ULEB128 bytes lie, by group: X, Y, Z.
  model::ConstantOffsets constants{};
  // What the base checker itself accepts; empty for one whose places were
  // taken from a prepared file, which holds no answer.
  std::string answer;
  // The stretches stamping rewrites, in file order: the gate's immediates,
  // then the rule's constants.
  std::vector<Region> regions() const;
};

// Reads a stripped checker of this layout, or says why it is not one.
program::Result<BaseChecker> read_base_checker(std::vector<std::uint8_t> bytes);
// The same of bytes `kept` holds, or that outlive the checker where it is empty.
program::Result<BaseChecker> read_base_checker(std::span<const std::uint8_t> bytes,
                                               std::shared_ptr<const std::vector<std::uint8_t>> kept);

// The places in `bytes` of what the solver read from them: the rule's bytes,
// encoded again, must stand once among the raiser's instructions, and each
// gate byte's immediate must hold that byte; otherwise a stamp would write
// somewhere else than the checker reads.  read_base_checker() ends with this;
// the checker it gives holds `bytes` where they lie, and nothing keeps them.
program::Result<BaseChecker> place_base_checker(std::span<const std::uint8_t> bytes, const solver::Solution& solution);

// The checker for another answer (of the form) and rule seed.
std::vector<std::uint8_t> stamp(const BaseChecker& base, std::string_view answer, std::uint64_t rule_seed);

// The same, written over `bytes`, which hold the base checker or any checker
// stamped from it: every byte a stamp sets is set again and no other is
// touched, so the bytes become exactly what stamp() gives.
void stamp_into(const BaseChecker& base, std::string_view answer, std::uint64_t rule_seed,
                std::span<std::uint8_t> bytes);

// The rule seed of an answer given without one: SHA-256 of the answer under
// a label of its own, so the same answer always gives the same file.
// Refused when SHA-256 is not available.
program::Result<std::uint64_t> seed_for_answer(std::string_view answer);

}  // namespace stamping
