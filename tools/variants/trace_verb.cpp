// variants trace: which team a leaked file or a submitted answer belongs to.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "model/verdict_rule.h"
#include "package/archive.h"
#include "program/files.h"
#include "solver/solver.h"
#include "variants/command_line.h"
#include "variants/records/digest.h"
#include "variants/records/manifest.h"
#include "variants/verbs.h"
#include "variants/wrapped_checker.h"

namespace variants {
namespace {

using program::Error;
using program::Result;

constexpr std::size_t manifest_limit = 256 << 20;
constexpr std::size_t checker_limit = 256 << 20;

int report(const records::TeamRecord& record) {
  std::printf("%s\n", record.plan.team.name.c_str());
  return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
}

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

int trace_answer(const std::vector<records::TeamRecord>& records, const std::string& input) {
  std::string token = as_the_checker_reads(input);
  for (const records::TeamRecord& record : records)
    if (record.plan.answer == token) return report(record);
  for (const records::TeamRecord& record : records)
    if (accepted_by(record, token)) {
      std::fprintf(stderr,
                   "variants: the file of team '%s' (line %zu) accepts this input, but it is not that team's "
                   "flag: an input built from its file, not the flag\n",
                   record.plan.team.name.c_str(), record.plan.team.line);
      return exit_accepted_not_flag;
    }
  return refuse("the answer belongs to no team of this manifest");
}

// What a file shows of the checker it is: its gate and body when the gate
// can be read, its rule in any case.
struct Reading {
  model::Rule rule;
  std::optional<solver::Solution> solution;
  std::string gate_fault;  // why there is no solution
};

std::string body_of_answer(const std::string& answer) {
  return answer.substr(model::body_offset, model::body_size);
}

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

// The team a copy came from, by the strongest evidence that names one
// team: the rule's constants (drawn per team from its seed), else the body
// it accepts.  The gate's lead and tail are left out: every team of a
// pattern shares most of them.
Result<const records::TeamRecord*> team_of(const std::vector<records::TeamRecord>& records, const Reading& reading) {
  std::size_t best = 0;
  std::vector<const records::TeamRecord*> found;
  for (const records::TeamRecord& record : records) {
    std::size_t same = shared_constants(reading.rule, rule_of(record));
    if (same > best) found.clear(), best = same;
    if (same == best && same > 0) found.push_back(&record);
  }
  if (found.empty() && reading.solution) {
    std::string body = body_of_answer(reading.solution->answer);
    for (const records::TeamRecord& record : records)
      if (body_of_answer(record.plan.answer) == body) found.push_back(&record);
  }
  if (found.empty()) return Error{"the file belongs to no team of this manifest"};
  if (found.size() > 1)
    return Error{"the file matches the teams '" + found[0]->plan.team.name + "' and '" + found[1]->plan.team.name +
                 "' alike"};
  return found.front();
}

// Where the copy differs from the file made for the team, or nothing when it
// accepts just what that file accepts (a copy stripped again, say).
std::vector<std::string> changes_from(const records::TeamRecord& record, const Reading& reading) {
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
  } else {
    changes.push_back("its gate cannot be read (" + reading.gate_fault + ")");
  }
  auto ours = constants_of(reading.rule), theirs = constants_of(rule_of(record));
  std::size_t same = shared_constants(reading.rule, rule_of(record));
  if (same == 0) {
    changes.push_back("none of the rule's " + std::to_string(ours.size()) + " constants is the team's");
  } else {
    for (std::size_t i = 0; i < ours.size(); ++i)
      if (ours[i] != theirs[i])
        changes.push_back("rule constant " + constant_name(i) + " is " + model::hex64(ours[i]) +
                          ", the team's is " + model::hex64(theirs[i]));
  }
  if (reading.solution) {
    std::string body = body_of_answer(reading.solution->answer), team_body = body_of_answer(record.plan.answer);
    if (body == team_body && same < ours.size())
      changes.push_back("the body it accepts is the team's");
    else if (body != team_body)
      changes.push_back("the body it accepts is " + shown(body) + ", the team's is " + shown(team_body));
  }
  return changes;
}

// The rule and, when it can be read, the gate of the file.
Result<Reading> read_checker(const std::string& data) {
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  auto solved = solver::read_checker(bytes);
  if (solved) return Reading{solved->rule, *std::move(solved), {}};
  auto rule = solver::read_rule(std::move(bytes));
  if (!rule) return solved.error();
  return Reading{*rule, std::nullopt, solved.error().message};
}

int trace_file(const std::vector<records::TeamRecord>& records, const std::string& path) {
  auto read = program::read_file(path, checker_limit);
  if (!read) return refuse(read.error().message);
  std::string data = *std::move(read);
  std::string digest = records::sha256_hex(program::as_bytes(data));
  for (const records::TeamRecord& record : records)
    if (record.checker.sha256 == digest || record.archive.sha256 == digest) return report(record);
  auto checker = unwrapped_checker(std::move(data), package::checker_file_name, checker_limit);
  if (!checker) return refuse(path + ": " + checker.error().message);
  // Packed again, stripped again or otherwise changed: what it holds tells.
  auto reading = read_checker(*checker);
  if (!reading) return refuse(path + ": " + reading.error().message);
  auto team = team_of(records, *reading);
  if (!team) return refuse(path + ": " + team.error().message);
  const records::TeamRecord& record = **team;
  std::vector<std::string> changes = changes_from(record, *reading);
  if (!changes.empty()) {
    std::string joined;
    for (const std::string& change : changes) joined += (joined.empty() ? "" : "; ") + change;
    std::fprintf(stderr, "variants: %s: a changed copy of the file of team '%s' (line %zu): %s\n", path.c_str(),
                 record.plan.team.name.c_str(), record.plan.team.line, joined.c_str());
  }
  return report(record);
}

}  // namespace

int trace_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--manifest"}, {"--answer"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.has("--manifest")) return usage("trace needs --manifest");
  if ((options.positional.size() == 1) == options.has("--answer") || options.positional.size() > 1)
    return usage("trace takes one FILE or --answer TEXT");
  auto text = program::read_file(options.at("--manifest"), manifest_limit);
  if (!text) return refuse(text.error().message);
  auto manifest = records::parse_manifest_json(*text);
  if (!manifest) return refuse(options.at("--manifest") + ": " + manifest.error().message);
  const std::vector<records::TeamRecord>& records = *manifest;
  if (options.has("--answer")) return trace_answer(records, options.at("--answer"));
  return trace_file(records, options.positional.front());
}

}  // namespace variants
