/*
 * Matches a checker file to the team it was made for and lists how the two differ. A
 * ConstantSearch is built once from the event, read_copy runs the solver and that search over a
 * file's bytes, team_of picks a team from the resulting Reading, and reading_changes compares the
 * Reading with the team's record. Reading.constants is indexed by position in event.teams, so the
 * search and team_of must be given the same event. A copy the solver cannot read still goes
 * through the constant search, so it can be matched on that alone.
 */
#include "variants/trace/copies.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"

namespace variants::trace {

using program::Error;
using program::Result;
namespace {

std::string body_of_answer(const std::string& answer) { return answer.substr(model::body_offset, model::body_size); }

// The rule the team's file carries: drawn from its seed and body, as stamping draws it.
model::Rule rule_of(const records::TeamRecord& record) {
  return model::draw_rule(record.plan.seed, model::words_of(body_of_answer(record.plan.answer)));
}

// The twelve constants in the order the rule states them: X, Y, Z of each group.
std::array<std::uint64_t, 3 * model::word_count> constants_of(const model::Rule& rule) {
  // This order fixes the meaning of a constant's index throughout: bit i of a found mask, the
  // second number of a where_ pair and the name constant_name gives all follow it, so they must
  // change together.
  std::array<std::uint64_t, 3 * model::word_count> out{};
  for (std::size_t g = 0; g < model::word_count; ++g) {
    out[3 * g] = rule.x[g];
    out[3 * g + 1] = rule.y[g];
    out[3 * g + 2] = rule.z[g];
  }
  return out;
}

std::string constant_name(std::size_t index) {
  // Index 4 gives "Y2": 4 % 3 picks Y, and 4 / 3 + 1 is group 2.
  return std::string(1, "XYZ"[index % 3]) + std::to_string(index / 3 + 1);
}

std::size_t shared_constants(const model::Rule& a, const model::Rule& b) {
  auto x = constants_of(a), y = constants_of(b);
  std::size_t same = 0;
  // Compares place by place, so a constant moved to another group does not count here, though
  // ConstantSearch would still find it.
  for (std::size_t i = 0; i < x.size(); ++i) same += x[i] == y[i];
  return same;
}

std::size_t count_of(std::uint16_t bits) { return static_cast<std::size_t>(__builtin_popcount(bits)); }

std::string constant_names(std::uint16_t bits) {
  std::string out;
  for (std::size_t i = 0; i < 3 * model::word_count; ++i)
    if (bits & (1u << i)) out += (out.empty() ? "" : ", ") + constant_name(i);
  return out;
}

}  // namespace

std::string shown(unsigned char c) {
  if (model::is_body_byte(c)) return std::string("'") + static_cast<char>(c) + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", c);
  return hex;
}

std::string shown(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (model::is_body_byte(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "'";
}

ConstantSearch::ConstantSearch(const Event& event) : teams_(event.teams.size()) {
  for (std::size_t t = 0; t < event.teams.size(); ++t) {
    auto constants = constants_of(rule_of(*event.teams[t].record));
    // A value maps to a list, so one that occurs in two teams, or twice in one, is credited to
    // each place it has.
    for (std::size_t i = 0; i < constants.size(); ++i) where_[constants[i]].push_back({t, i});
  }
}

std::vector<std::uint16_t> ConstantSearch::found_in(std::span<const std::uint8_t> bytes,
                                                    const std::optional<model::Rule>& rule) const {
  std::vector<std::uint16_t> found(teams_);
  auto note = [&](std::uint64_t value) {
    if (auto at = where_.find(value); at != where_.end())
      for (auto [team, index] : at->second) found[team] |= std::uint16_t(1u << index);
  };
  constexpr std::size_t size = model::constant_uleb128_size;
  // Each offset is tried, since an encoding may start anywhere. Adding size on the left keeps a
  // file shorter than one encoding from wrapping around an unsigned subtraction.
  for (std::size_t at = 0; at + size <= bytes.size(); ++at) {
    const std::uint8_t* b = bytes.data() + at;
    // Nine bytes that go on, then the top bit alone (its own going-on bit
    // left out: the byte after may have been joined to it).
    if ((b[size - 1] & 0x7f) != 1) continue;
    bool ten = true;
    // Nine bytes of seven bits supply bits 0 to 62, and the tenth supplies bit 63, already checked
    // and so set from the start. Bytes 0x81, eight of 0x80, then 0x01 read as 0x8000000000000001.
    std::uint64_t value = std::uint64_t(1) << 63;
    for (std::size_t k = 0; ten && k + 1 < size; ++k) {
      ten = b[k] & 0x80;
      value |= std::uint64_t(b[k] & 0x7f) << (7 * k);
    }
    if (ten) note(value);
  }
  // These are looked up by value as well, so the bit set is the constant's index in the team's
  // rule, not its place in the copy's. One already found in the bytes only sets the same bit
  // again.
  if (rule)
    for (std::uint64_t value : constants_of(*rule)) note(value);
  return found;
}

Reading read_copy(std::span<const std::uint8_t> bytes, const ConstantSearch& search) {
  Reading reading;
  auto solved = solver::read_checker(bytes);
  if (solved) {
    // The rule is copied out before the next line moves the solution away.
    reading.rule = solved->rule;
    reading.solution = *std::move(solved);
  } else {
    // The fault first says why the whole checker cannot be read. It stays so if the rule alone can
    // be read, and gives way to the rule's own error if not.
    reading.fault = solved.error().message;
    if (auto rule = solver::read_rule(bytes))
      reading.rule = *rule;
    else
      reading.fault = rule.error().message;
  }
  reading.constants = search.found_in(bytes, reading.rule);
  return reading;
}

Result<const Team*> team_of(const Event& event, const Reading& reading, std::string& evidence) {
  std::size_t best = 0;
  std::vector<const Team*> found;
  for (std::size_t t = 0; t < event.teams.size(); ++t) {
    std::size_t same = count_of(reading.constants[t]);
    // A higher count drops the teams gathered so far, and an equal one joins them. Counts of 3, 5,
    // 5 leave the last two teams, which is refused below as a tie. A single constant is enough to
    // name a team when no other has as many.
    if (same > best) found.clear(), best = same;
    if (same == best && same > 0) found.push_back(&event.teams[t]);
  }
  if (!found.empty()) {
    evidence = "its bytes hold " + std::to_string(best) + " of the team's " + std::to_string(3 * model::word_count) +
               " rule constants";
  } else if (reading.solution) {
    // Reached only when no team has a constant in the file, so a body match never outweighs a
    // constant.
    std::string body = body_of_answer(reading.solution->answer);
    for (const Team& team : event.teams)
      if (body_of_answer(team.record->plan.answer) == body) found.push_back(&team);
    evidence = "it accepts the team's body";
  }
  if (found.empty()) {
    // Without a rule, finding nothing does not show that the file is a checker of no team, so the
    // reading's fault is returned as an error. With one, the result is a null team and the
    // evidence says why.
    if (!reading.rule) return Error{reading.fault};
    evidence = "the file belongs to no team " + of_the_event(event);
    return nullptr;
  }
  if (found.size() > 1)
    return Error{"the file matches the teams '" + found[0]->record->plan.team.name + "' and '" +
                 found[1]->record->plan.team.name + "' alike"};
  return found.front();
}

std::vector<std::string> reading_changes(const records::TeamRecord& record, const Reading& reading,
                                         std::uint16_t constants) {
  std::vector<std::string> changes;
  if (reading.solution) {
    std::vector<solver::GateByte> gate = reading.solution->gate;
    // Sorted on a copy, so that changes are listed in the order of the answer whatever order the
    // solver gave.
    std::sort(gate.begin(), gate.end(), [](auto& a, auto& b) { return a.position < b.position; });
    for (const solver::GateByte& byte : gate) {
      unsigned char theirs = static_cast<unsigned char>(record.plan.answer[byte.position]);
      if (byte.value == theirs) continue;
      bool lead = byte.position < model::body_offset;
      // The index is counted from the start of the lead or the tail, not of the answer; a gate
      // position at or past body_offset is taken as the tail.
      std::size_t index = byte.position - (lead ? model::lead_offset : model::tail_offset);
      changes.push_back(std::string(lead ? "lead" : "tail") + " byte " + std::to_string(index) + " is " +
                        shown(byte.value) + ", the team's is " + shown(theirs));
    }
  } else if (reading.rule) {
    changes.push_back("its gate cannot be read (" + reading.fault + ")");
  } else {
    changes.push_back("its rule cannot be read (" + reading.fault + ")");
  }
  auto theirs = constants_of(rule_of(record));
  if (reading.rule) {
    auto ours = constants_of(*reading.rule);
    std::size_t same = shared_constants(*reading.rule, rule_of(record));
    // One line stands for all twelve when nothing matches, rather than twelve lines that each say
    // so.
    if (same == 0) {
      changes.push_back("none of the rule's " + std::to_string(ours.size()) + " constants is the team's");
    } else {
      for (std::size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i])
          changes.push_back("rule constant " + constant_name(i) + " is " + model::hex64(ours[i]) + ", the team's is " +
                            model::hex64(theirs[i]));
    }
  } else {
    // Without a rule it can be told which constants are absent, but not what stands in their
    // place. For twelve constants the full mask is 0xfff, so a found mask of 0xffd leaves 0x002,
    // reported as Y1.
    std::uint16_t missing = std::uint16_t(((1u << theirs.size()) - 1) & ~constants);
    if (missing) changes.push_back("the team's " + constant_names(missing) + " do not stand in it");
  }
  if (reading.solution) {
    std::string body = body_of_answer(reading.solution->answer), team_body = body_of_answer(record.plan.answer);
    // An unchanged body is worth a line only when the rule differs; if both agree, nothing is
    // added, and an empty list means that no difference was found in gate, rule or body.
    bool all_same = reading.rule && shared_constants(*reading.rule, rule_of(record)) == theirs.size();
    if (body == team_body && !all_same)
      changes.push_back("the body it accepts is the team's");
    else if (body != team_body)
      changes.push_back("the body it accepts is " + shown(body) + ", the team's is " + shown(team_body));
  }
  return changes;
}

}  // namespace variants::trace
