// variants trace: which team a leaked file or a submitted answer belongs to.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "model/verdict_rule.h"
#include "package/archive.h"
#include "program/files.h"
#include "solver/solver.h"
#include "stamping/stamping.h"
#include "variants/answer_source.h"
#include "variants/base_checker/source.h"
#include "variants/command_line.h"
#include "variants/file_differences.h"
#include "variants/records/digest.h"
#include "variants/records/manifest.h"
#include "variants/verbs.h"
#include "variants/wrapped_checker.h"

namespace variants {
namespace {

using program::Error;
using program::Result;

// trace's own status: a team's file accepts the input, but it is not that
// team's flag (a solver's near miss, not a leak).
constexpr int exit_accepted_not_flag = 3;

constexpr std::size_t manifest_limit = 256 << 20;
constexpr std::size_t checker_limit = 256 << 20;

// A team of one of the manifests given.
struct Team {
  const records::TeamRecord* record;
  const std::string* manifest;  // its path, as given
  std::size_t index;            // its place in that manifest's teams
};

struct Manifests {
  std::vector<std::string> paths;
  std::vector<std::vector<records::TeamRecord>> records;  // by manifest
  std::vector<Team> teams;                                // every manifest's, in order
};

// The token the checker would read: leading white space skipped, up to the
// next white space, at most 100 bytes, of which the first 42 count.
std::string as_the_checker_reads(std::string_view input) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start < input.size() && blank(input[start])) ++start;
  std::size_t end = start;
  while (end < input.size() && !blank(input[end]) && end - start < 100) ++end;
  return std::string(input.substr(start, std::min(end - start, model::answer_size)));
}

// Whether the file made for this record accepts the token: its gate bytes
// are the answer's, and its rule sums to zero over the token's body.
bool accepted_by(const records::TeamRecord& record, const std::string& token) {
  if (token.size() != model::answer_size || record.plan.answer.size() != model::answer_size) return false;
  for (std::size_t i = 0; i < model::lead_size; ++i)
    if (token[model::lead_offset + i] != record.plan.answer[model::lead_offset + i]) return false;
  for (std::size_t i = 0; i < model::tail_size; ++i)
    if (token[model::tail_offset + i] != record.plan.answer[model::tail_offset + i]) return false;
  auto body = [](const std::string& answer) {
    return model::words_of(std::string_view(answer).substr(model::body_offset, model::body_size));
  };
  model::Rule rule = model::draw_rule(record.plan.seed, body(record.plan.answer));
  return model::sum(rule, body(token)) == 0;
}

std::string body_of_answer(const std::string& answer) { return answer.substr(model::body_offset, model::body_size); }

// The rule the team's file carries: drawn from its seed and body, as stamping draws it.
model::Rule rule_of(const records::TeamRecord& record) {
  return model::draw_rule(record.plan.seed, model::words_of(body_of_answer(record.plan.answer)));
}

// The twelve constants in the order the rule states them: X, Y, Z of each group.
std::array<std::uint64_t, 3 * model::word_count> constants_of(const model::Rule& rule) {
  std::array<std::uint64_t, 3 * model::word_count> out{};
  for (std::size_t g = 0; g < model::word_count; ++g) {
    out[3 * g] = rule.x[g];
    out[3 * g + 1] = rule.y[g];
    out[3 * g + 2] = rule.z[g];
  }
  return out;
}

std::string constant_name(std::size_t index) {
  return std::string(1, "XYZ"[index % 3]) + std::to_string(index / 3 + 1);
}

std::size_t shared_constants(const model::Rule& a, const model::Rule& b) {
  auto x = constants_of(a), y = constants_of(b);
  std::size_t same = 0;
  for (std::size_t i = 0; i < x.size(); ++i) same += x[i] == y[i];
  return same;
}

// A byte as a person reads it: 'c' when it can be typed, else 0x20.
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

// "team 'NAME' (line N, folder F)", and the manifest when there are several:
// names that read alike on a terminal are told apart by the rest.
std::string named(const Team& team, const Manifests& manifests) {
  const records::TeamPlan& plan = team.record->plan;
  std::string out =
      "team '" + plan.team.name + "' (line " + std::to_string(plan.team.line) + ", folder " + plan.team.folder;
  if (manifests.paths.size() > 1) out += ", of " + *team.manifest;
  return out + ")";
}

std::string of_the_manifests(const Manifests& manifests) {
  return manifests.paths.size() == 1 ? "of this manifest"
                                     : "of these " + std::to_string(manifests.paths.size()) + " manifests";
}

// Reads every manifest.  A team built into two of them (the same name,
// answer and seed) is one team, kept from the first; two teams of
// different manifests that share an answer, a rule seed or a file's
// SHA-256 are refused, as they are within one manifest, since trace would
// otherwise name whichever came first.
Result<Manifests> read_manifests(const std::vector<std::string>& paths) {
  Manifests manifests;
  manifests.paths = paths;
  for (const std::string& path : paths) {
    auto text = program::read_file(path, manifest_limit);
    if (!text) return text.error();
    auto parsed = records::parse_manifest_json(*text);
    if (!parsed) return Error{path + ": " + parsed.error().message};
    manifests.records.push_back(*std::move(parsed));
  }
  std::map<std::string, std::size_t> by_answer, by_seed, by_digest;
  auto where = [](const Team& team) {
    return *team.manifest + ": teams[" + std::to_string(team.index) + "] ('" + team.record->plan.team.name + "')";
  };
  for (std::size_t m = 0; m < paths.size(); ++m)
    for (const records::TeamRecord& record : manifests.records[m]) {
      Team team{&record, &manifests.paths[m], static_cast<std::size_t>(&record - manifests.records[m].data())};
      const std::string seed = std::to_string(record.plan.seed);
      auto same = [&](const std::map<std::string, std::size_t>& seen, const std::string& key) -> const Team* {
        auto found = seen.find(key);
        return found == seen.end() ? nullptr : &manifests.teams[found->second];
      };
      if (const Team* earlier = same(by_answer, record.plan.answer);
          earlier && earlier->record->plan.team.name == record.plan.team.name &&
          earlier->record->plan.seed == record.plan.seed)
        continue;
      std::pair<std::map<std::string, std::size_t>*, std::string> keys[] = {{&by_answer, record.plan.answer},
                                                                            {&by_seed, seed},
                                                                            {&by_digest, record.checker.sha256},
                                                                            {&by_digest, record.archive.sha256}};
      const char* what[] = {"an answer", "a rule seed", "a SHA-256", "a SHA-256"};
      for (std::size_t k = 0; k < std::size(keys); ++k)
        if (const Team* earlier = same(*keys[k].first, keys[k].second))
          return Error{where(*earlier) + " and " + where(team) + " share " + what[k] +
                       ": give the manifests of one event, each team once"};
      for (auto& [seen, key] : keys) seen->emplace(key, manifests.teams.size());
      manifests.teams.push_back(team);
    }
  return manifests;
}

// What trace found, as a person and a script read it.
enum class Kind { team, near_miss, none };
struct Verdict {
  Kind kind;
  const Team* team = nullptr;
  std::string evidence;  // what names the team, or why none is named
  std::string line;      // the line on stderr, or none
};

int say(const Verdict& verdict, const Manifests& manifests, bool json) {
  if (!verdict.line.empty()) std::fprintf(stderr, "variants: %s\n", verdict.line.c_str());
  if (json) {
    static const char* const kinds[] = {"team", "near-miss", "none"};
    nlohmann::ordered_json record;
    record["verdict"] = kinds[static_cast<int>(verdict.kind)];
    if (verdict.team) {
      const records::TeamPlan& plan = verdict.team->record->plan;
      record["team"] = plan.team.name;
      record["line"] = plan.team.line;
      record["folder"] = plan.team.folder;
    }
    record["manifest"] = verdict.team ? *verdict.team->manifest : manifests.paths.front();
    record["evidence"] = verdict.evidence;
    std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (verdict.kind == Kind::team) {
    std::string where = named(*verdict.team, manifests);
    std::printf("%s%s\n", verdict.team->record->plan.team.name.c_str(), where.substr(where.find(" (")).c_str());
  }
  if (std::fflush(stdout) != 0) return exit_refused;
  switch (verdict.kind) {
    case Kind::team: return exit_ok;
    case Kind::near_miss: return exit_accepted_not_flag;
    case Kind::none: break;
  }
  return exit_refused;
}

Verdict trace_answer(const Manifests& manifests, const std::string& input) {
  std::string token = as_the_checker_reads(input);
  for (const Team& team : manifests.teams)
    if (team.record->plan.answer == token) return {Kind::team, &team, "the team's flag", {}};
  for (const Team& team : manifests.teams)
    if (accepted_by(*team.record, token))
      return {Kind::near_miss, &team, "the team's file accepts it, but it is not the team's flag",
              "the file of " + named(team, manifests) +
                  " accepts this input, but it is not that team's flag: an input built from its file, not the flag"};
  std::string why = "the answer belongs to no team " + of_the_manifests(manifests);
  return {Kind::none, nullptr, why, why};
}

// Which of each team's twelve constants stand in a file: as the rule encodes
// them (ULEB128, ten bytes: the top bit of each is set) wherever they lie,
// or in the rule the file was read to hold, in whatever order.  Such
// evidence survives edits that leave a rule no longer readable as one.
class ConstantSearch {
 public:
  explicit ConstantSearch(const Manifests& manifests) : teams_(manifests.teams.size()) {
    for (std::size_t t = 0; t < manifests.teams.size(); ++t) {
      auto constants = constants_of(rule_of(*manifests.teams[t].record));
      for (std::size_t i = 0; i < constants.size(); ++i) where_[constants[i]].push_back({t, i});
    }
  }

  // For each team, a bit for each of its constants found.
  std::vector<std::uint16_t> found_in(std::span<const std::uint8_t> bytes,
                                      const std::optional<model::Rule>& rule) const {
    std::vector<std::uint16_t> found(teams_);
    auto note = [&](std::uint64_t value) {
      if (auto at = where_.find(value); at != where_.end())
        for (auto [team, index] : at->second) found[team] |= std::uint16_t(1u << index);
    };
    constexpr std::size_t size = model::constant_uleb128_size;
    for (std::size_t at = 0; at + size <= bytes.size(); ++at) {
      const std::uint8_t* b = bytes.data() + at;
      // Nine bytes that go on, then the top bit alone (its own going-on bit
      // left out: the byte after may have been joined to it).
      if ((b[size - 1] & 0x7f) != 1) continue;
      bool ten = true;
      std::uint64_t value = std::uint64_t(1) << 63;
      for (std::size_t k = 0; ten && k + 1 < size; ++k) {
        ten = b[k] & 0x80;
        value |= std::uint64_t(b[k] & 0x7f) << (7 * k);
      }
      if (ten) note(value);
    }
    if (rule)
      for (std::uint64_t value : constants_of(*rule)) note(value);
    return found;
  }

 private:
  std::size_t teams_;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> where_;
};

std::size_t count_of(std::uint16_t bits) { return static_cast<std::size_t>(__builtin_popcount(bits)); }

std::string constant_names(std::uint16_t bits) {
  std::string out;
  for (std::size_t i = 0; i < 3 * model::word_count; ++i)
    if (bits & (1u << i)) out += (out.empty() ? "" : ", ") + constant_name(i);
  return out;
}

// A copy as read: the rule and gate when the solver reads them, and which
// constants of each team stand in it.
struct Reading {
  std::optional<model::Rule> rule;
  std::optional<solver::Solution> solution;
  std::string fault;  // why the gate (or the rule too) cannot be read
  std::vector<std::uint16_t> constants;
};

Reading read_copy(std::span<const std::uint8_t> bytes, const ConstantSearch& search) {
  Reading reading;
  auto solved = solver::read_checker(bytes);
  if (solved) {
    reading.rule = solved->rule;
    reading.solution = *std::move(solved);
  } else {
    reading.fault = solved.error().message;
    if (auto rule = solver::read_rule(bytes))
      reading.rule = *rule;
    else
      reading.fault = rule.error().message;
  }
  reading.constants = search.found_in(bytes, reading.rule);
  return reading;
}

// The team a copy came from, by the strongest evidence that names one
// team: the most of its twelve constants (drawn per team from its seed),
// else the body the copy accepts.  The gate's lead and tail are left out:
// every team of a pattern shares most of them.  None (and why, as the
// evidence) for a checker of no team.
Result<const Team*> team_of(const Manifests& manifests, const Reading& reading, std::string& evidence) {
  std::size_t best = 0;
  std::vector<const Team*> found;
  for (std::size_t t = 0; t < manifests.teams.size(); ++t) {
    std::size_t same = count_of(reading.constants[t]);
    if (same > best) found.clear(), best = same;
    if (same == best && same > 0) found.push_back(&manifests.teams[t]);
  }
  if (!found.empty()) {
    evidence = "its bytes hold " + std::to_string(best) + " of the team's " + std::to_string(3 * model::word_count) +
               " rule constants";
  } else if (reading.solution) {
    std::string body = body_of_answer(reading.solution->answer);
    for (const Team& team : manifests.teams)
      if (body_of_answer(team.record->plan.answer) == body) found.push_back(&team);
    evidence = "it accepts the team's body";
  }
  if (found.empty()) {
    if (!reading.rule) return Error{reading.fault};
    evidence = "the file belongs to no team " + of_the_manifests(manifests);
    return nullptr;
  }
  if (found.size() > 1)
    return Error{"the file matches the teams '" + found[0]->record->plan.team.name + "' and '" +
                 found[1]->record->plan.team.name + "' alike"};
  return found.front();
}

// Where the copy's gate, rule and body differ from those of the file made
// for the team.
std::vector<std::string> reading_changes(const records::TeamRecord& record, const Reading& reading,
                                         std::uint16_t constants) {
  std::vector<std::string> changes;
  if (reading.solution) {
    std::vector<solver::GateByte> gate = reading.solution->gate;
    std::sort(gate.begin(), gate.end(), [](auto& a, auto& b) { return a.position < b.position; });
    for (const solver::GateByte& byte : gate) {
      unsigned char theirs = static_cast<unsigned char>(record.plan.answer[byte.position]);
      if (byte.value == theirs) continue;
      bool lead = byte.position < model::body_offset;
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
    if (same == 0) {
      changes.push_back("none of the rule's " + std::to_string(ours.size()) + " constants is the team's");
    } else {
      for (std::size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i])
          changes.push_back("rule constant " + constant_name(i) + " is " + model::hex64(ours[i]) + ", the team's is " +
                            model::hex64(theirs[i]));
    }
  } else {
    std::uint16_t missing = std::uint16_t(((1u << theirs.size()) - 1) & ~constants);
    if (missing) changes.push_back("the team's " + constant_names(missing) + " do not stand in it");
  }
  if (reading.solution) {
    std::string body = body_of_answer(reading.solution->answer), team_body = body_of_answer(record.plan.answer);
    bool all_same = reading.rule && shared_constants(*reading.rule, rule_of(record)) == theirs.size();
    if (body == team_body && !all_same)
      changes.push_back("the body it accepts is the team's");
    else if (body != team_body)
      changes.push_back("the body it accepts is " + shown(body) + ", the team's is " + shown(team_body));
  }
  return changes;
}

// The file made for a team, made again from the base checker variants
// carries, when that gives the file the manifest names (a manifest built
// from another base checker does not).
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
    if (records::sha256_hex(made.bytes) != record.checker.sha256) return std::nullopt;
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

Result<Traced> trace_checker(const Manifests& manifests, const ConstantSearch& search, TeamFiles& files,
                             const std::string& data) {
  std::span<const std::uint8_t> bytes = program::as_bytes(data);
  std::string digest = records::sha256_hex(bytes);
  for (const Team& team : manifests.teams)
    if (team.record->checker.sha256 == digest) return Traced{&team, "the team's checker, byte for byte", {}};
  Reading reading = read_copy(bytes, search);
  std::string evidence;
  auto found = team_of(manifests, reading, evidence);
  if (!found) return found.error();
  if (!*found) return Traced{nullptr, evidence, {}};
  const Team& team = **found;
  std::size_t index = static_cast<std::size_t>(&team - manifests.teams.data());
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
Verdict verdict_of(const Traced& traced, const Manifests& manifests, const std::string& what) {
  if (!traced.team) return {Kind::none, nullptr, traced.evidence, what + ": " + traced.evidence};
  if (traced.changes.empty()) return {Kind::team, traced.team, traced.evidence, {}};
  std::string changes = joined(traced.changes);
  return {Kind::team, traced.team, traced.evidence + "; a changed copy: " + changes,
          what + ": a changed copy of the file of " + named(*traced.team, manifests) + ": " + changes +
              "; evidence: " + traced.evidence};
}

Result<Verdict> trace_file(const Manifests& manifests, const std::string& path) {
  auto read = program::read_file(path, checker_limit);
  if (!read) return read.error();
  std::string data = *std::move(read);
  std::string digest = records::sha256_hex(program::as_bytes(data));
  for (const Team& team : manifests.teams) {
    if (team.record->checker.sha256 == digest)
      return Verdict{Kind::team, &team, "the team's checker, byte for byte", {}};
    if (team.record->archive.sha256 == digest)
      return Verdict{Kind::team, &team, "the team's checker.tar.gz, byte for byte", {}};
  }
  auto checkers = unwrapped_checkers(std::move(data), package::checker_file_name, checker_limit);
  if (!checkers) return Error{path + ": " + checkers.error().message};
  // Packed again, stripped again or otherwise changed: what it holds tells.
  ConstantSearch search(manifests);
  TeamFiles files;
  std::vector<Result<Traced>> traced;
  for (const WrappedChecker& checker : *checkers)
    traced.push_back(trace_checker(manifests, search, files, checker.bytes));
  if (checkers->size() == 1) {
    const WrappedChecker& checker = checkers->front();
    std::string what = checker.entry.empty() ? path : path + ": " + checker.entry;
    if (!traced.front()) return Error{what + ": " + traced.front().error().message};
    return verdict_of(*traced.front(), manifests, what);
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
      each_said.push_back(entry + " is of " + named(*traced[i]->team, manifests));
    else if (!traced[i]->changes.empty())
      each_said.push_back(entry + ": " + joined(traced[i]->changes));
  }
  std::string count = std::to_string(checkers->size());
  if (!one_team) return Error{path + ": holds " + count + " checkers that do not name one team: " + joined(each_said)};
  const Traced& first = *traced.front();
  std::string evidence = "its " + count + " checkers are all the team's: " + first.evidence;
  if (each_said.empty()) return Verdict{Kind::team, first.team, evidence, {}};
  return Verdict{Kind::team, first.team, evidence + "; changed copies: " + joined(each_said),
                 path + ": " + count + " changed copies of the file of " + named(*first.team, manifests) + ": " +
                     joined(each_said) + "; evidence: " + first.evidence};
}

}  // namespace

int trace_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(
      args, {{"--manifest", true, true}, {"--json", false}, {"--answer"}, {"--answer-env"}, {"--answer-file"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.has("--manifest")) return usage("trace needs --manifest");
  int answers = answer_sources_given(options);
  if (answers + options.positional.size() != 1)
    return usage("trace takes one FILE, or one of --answer-env, --answer-file and --answer");
  auto manifests = read_manifests(options.all("--manifest"));
  if (!manifests) return refuse(manifests.error().message);
  bool json = options.has("--json");
  if (answers) {
    auto answer = answer_from(options);
    if (!answer) return refuse(answer.error().message);
    return say(trace_answer(*manifests, *answer), *manifests, json);
  }
  // A file that cannot be traced is refused; a script that asked for a
  // record still gets one ("none", and why), as it does for a file of no team.
  auto verdict = trace_file(*manifests, options.positional.front());
  if (!verdict && !json) return refuse(verdict.error().message);
  if (!verdict) return say({Kind::none, nullptr, verdict.error().message, verdict.error().message}, *manifests, json);
  return say(*verdict, *manifests, json);
}

}  // namespace variants
