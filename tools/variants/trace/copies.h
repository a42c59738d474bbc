// A copy of a checker as trace reads it: which team's rule constants stand
// in it, the rule and gate the solver reads, the team that names, and where
// the copy differs from that team's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/verdict_rule.h"
#include "program/result.h"
#include "solver/solver.h"
#include "variants/records/team_record.h"
#include "variants/trace/event.h"

namespace variants::trace {

// A byte as a person reads it: 'c' when it can be typed, else 0x20.
std::string shown(unsigned char c);
// Text as a person reads it, quoted: bytes that cannot be typed as \xNN.
std::string shown(std::string_view text);

// Which of each team's twelve constants stand in a file: as the rule encodes
// them (ULEB128, ten bytes: the top bit of each is set) wherever they lie,
// or in the rule the file was read to hold, in whatever order.  Such
// evidence survives edits that leave a rule no longer readable as one.
class ConstantSearch {
 public:
  explicit ConstantSearch(const Event& event);

  // For each team, a bit for each of its constants found.
  std::vector<std::uint16_t> found_in(std::span<const std::uint8_t> bytes,
                                      const std::optional<model::Rule>& rule) const;

 private:
  std::size_t teams_;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> where_;
};

// A copy as read: the rule and gate when the solver reads them, and which
// constants of each team stand in it.
struct Reading {
  std::optional<model::Rule> rule;
  std::optional<solver::Solution> solution;
  std::string fault;  // why the gate (or the rule too) cannot be read
  std::vector<std::uint16_t> constants;
};

Reading read_copy(std::span<const std::uint8_t> bytes, const ConstantSearch& search);

// The team a copy came from, by the strongest evidence that names one
// team: the most of its twelve constants (drawn per team from its seed),
// else the body the copy accepts.  The gate's lead and tail are left out:
// every team of a pattern shares most of them.  None (and why, as the
// evidence) for a checker of no team.
program::Result<const Team*> team_of(const Event& event, const Reading& reading, std::string& evidence);

// Where the copy's gate, rule and body differ from those of the file made
// for the team.
std::vector<std::string> reading_changes(const records::TeamRecord& record, const Reading& reading,
                                         std::uint16_t constants);

}  // namespace variants::trace
