#include "variants/trace/trace.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "package/archive.h"
#include "program/files.h"
#include "stamping/stamping.h"
#include "variants/base_checker/source.h"
#include "variants/records/digest.h"
#include "variants/trace/answers.h"
#include "variants/trace/copies.h"
#include "variants/trace/file_differences.h"
#include "variants/trace/wrapped_checker.h"

namespace variants::trace {

using program::Error;
using program::Result;
namespace {

constexpr std::size_t checker_limit = 256 << 20;

// The file made for a team, made again from the base checker variants
// carries, when that gives the file whose digest is recorded (a manifest
// built from another base checker does not) or none is.
class TeamFiles {
 public:
  struct Made {
    std::vector<std::uint8_t> bytes;
    std::vector<Stretch> gate, constants;  // where the gate's bytes and the rule's constants lie
  };
  std::optional<Made> made_for(const records::TeamRecord& record) {
    if (!base_) base_ = base_checker::load("");
    if (!*base_) return std::nullopt;
    const stamping::BaseChecker& base = (*base_)->checker;
    Made made{stamping::stamp(base, record.plan.answer, record.plan.seed), {}, {}};
    // A file whose digest is not recorded is taken to be made from this base.
    if (!record.checker.sha256.empty() && records::sha256_hex(made.bytes) != record.checker.sha256) return std::nullopt;
    for (const stamping::GatePlace& place : base.gate) made.gate.push_back({place.offset, 1});
    for (const auto& group : base.constants)
      for (std::size_t offset : group) made.constants.push_back({offset, model::constant_uleb128_size});
    return made;
  }

 private:
  std::optional<Result<base_checker::Source>> base_;
};

std::string joined(const std::vector<std::string>& parts, const char* between = "; ") {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : between) + part;
  return out;
}

// What a checker found in the traced file shows: its team, the evidence
// that names it, and every way it differs from the team's own file.
struct Traced {
  const Team* team;  // none: a checker of no team
  std::string evidence;
  std::vector<std::string> changes;  // none: the team's file, byte for byte
};

Result<Traced> trace_checker(const Event& event, const ConstantSearch& search, TeamFiles& files,
                             const std::string& data) {
  std::span<const std::uint8_t> bytes = program::as_bytes(data);
  std::string digest = records::sha256_hex(bytes);
  for (const Team& team : event.teams)
    if (team.record->checker.sha256 == digest) return Traced{&team, "the team's checker, byte for byte", {}};
  Reading reading = read_copy(bytes, search);
  std::string evidence;
  auto found = team_of(event, reading, evidence);
  if (!found) return found.error();
  if (!*found) return Traced{nullptr, evidence, {}};
  const Team& team = **found;
  std::size_t index = static_cast<std::size_t>(&team - event.teams.data());
  std::vector<std::string> changes = reading_changes(*team.record, reading, reading.constants[index]);
  // Every other byte: a changed code byte, note or header, bytes added.
  if (auto made = files.made_for(*team.record)) {
    std::vector<Stretch> compared;
    if (reading.solution) compared.insert(compared.end(), made->gate.begin(), made->gate.end());
    if (reading.rule) compared.insert(compared.end(), made->constants.begin(), made->constants.end());
    std::vector<std::string> more = file_differences(made->bytes, bytes, compared);
    changes.insert(changes.end(), more.begin(), more.end());
  } else {
    changes.push_back(
        "its bytes are not the team's file's, which cannot be made again here to show where "
        "(the manifest was built from another base checker than the one variants carries)");
  }
  return Traced{&team, evidence, changes};
}

// A checker's verdict, with its stderr line when it is no team's or was changed.
Verdict verdict_of(const Traced& traced, const Event& event, const std::string& what) {
  if (!traced.team) return {Kind::none, nullptr, traced.evidence, what + ": " + traced.evidence};
  if (traced.changes.empty()) return {Kind::team, traced.team, traced.evidence, {}};
  std::string changes = joined(traced.changes);
  return {Kind::team, traced.team, traced.evidence + "; a changed copy: " + changes,
          what + ": a changed copy of the file of " + named(*traced.team, event) + ": " + changes +
              "; evidence: " + traced.evidence};
}

}  // namespace

Verdict trace_answer(const Event& event, const std::string& input) {
  std::string token = as_the_checker_reads(input);
  for (const Team& team : event.teams)
    if (team.record->plan.answer == token) return {Kind::team, &team, "the team's flag", {}};
  for (const Team& team : event.teams)
    if (accepted_by(team.record->plan, token))
      return {Kind::near_miss, &team, "the team's file accepts it, but it is not the team's flag",
              "the file of " + named(team, event) +
                  " accepts this input, but it is not that team's flag: an input built from its file, not the flag"};
  std::string why = "the answer belongs to no team " + of_the_event(event);
  return {Kind::none, nullptr, why, why};
}

Result<Verdict> trace_file(const Event& event, const std::string& path) {
  auto read = program::read_file(path, checker_limit, path == "-" ? program::Pipes::allowed : program::Pipes::refused);
  if (!read) return read.error();
  std::string data = *std::move(read);
  std::string digest = records::sha256_hex(program::as_bytes(data));
  for (const Team& team : event.teams) {
    if (team.record->checker.sha256 == digest)
      return Verdict{Kind::team, &team, "the team's checker, byte for byte", {}};
    if (team.record->archive.sha256 == digest)
      return Verdict{Kind::team, &team, "the team's checker.tar.gz, byte for byte", {}};
  }
  auto checkers = unwrapped_checkers(std::move(data), package::checker_file_name, checker_limit);
  if (!checkers) return Error{path + ": " + checkers.error().message};
  // Packed again, stripped again or otherwise changed: what it holds tells.
  ConstantSearch search(event);
  TeamFiles files;
  std::vector<Result<Traced>> traced;
  for (const WrappedChecker& checker : *checkers) traced.push_back(trace_checker(event, search, files, checker.bytes));
  if (checkers->size() == 1) {
    const WrappedChecker& checker = checkers->front();
    std::string what = checker.entry.empty() ? path : path + ": " + checker.entry;
    if (!traced.front()) return Error{what + ": " + traced.front().error().message};
    return verdict_of(*traced.front(), event, what);
  }
  // Several checkers, as an archive may hold: unpacked, one would replace
  // another, or each stand in its own folder.  One team's, or refused.
  bool one_team = true;
  for (const Result<Traced>& each : traced)
    one_team = one_team && each && each->team && each->team == traced.front()->team;
  std::vector<std::string> each_said;
  for (std::size_t i = 0; i < traced.size(); ++i) {
    std::string entry = "entry " + std::to_string(i + 1) + " (" + (*checkers)[i].entry + ")";
    if (!traced[i])
      each_said.push_back(entry + ": " + traced[i].error().message);
    else if (!traced[i]->team)
      each_said.push_back(entry + ": " + traced[i]->evidence);
    else if (!one_team)
      each_said.push_back(entry + " is of " + named(*traced[i]->team, event));
    else if (!traced[i]->changes.empty())
      each_said.push_back(entry + ": " + joined(traced[i]->changes));
  }
  std::string count = std::to_string(checkers->size());
  if (!one_team) return Error{path + ": holds " + count + " checkers that do not name one team: " + joined(each_said)};
  const Traced& first = *traced.front();
  std::string evidence = "its " + count + " checkers are all the team's: " + first.evidence;
  if (each_said.empty()) return Verdict{Kind::team, first.team, evidence, {}};
  return Verdict{Kind::team, first.team, evidence + "; changed copies: " + joined(each_said),
                 path + ": " + count + " changed copies of the file of " + named(*first.team, event) + ": " +
                     joined(each_said) + "; evidence: " + first.evidence};
}

}  // namespace variants::trace
