#include "variants/records/manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "model/answer_layout.h"
#include "program/options.h"
#include "variants/records/digest.h"

namespace variants::records {

using program::Error;
using program::Result;

std::string manifest_json(const std::vector<TeamRecord>& records) {
  nlohmann::ordered_json teams = nlohmann::ordered_json::array();
  for (const auto& [plan, checker, archive] : records)
    teams.push_back({{"team", plan.team.name},
                     {"line", plan.team.line},
                     {"answer", plan.answer},
                     // A string: JSON readers that hold numbers as doubles
                     // would round a 64-bit seed.
                     {"rule_seed", std::to_string(plan.seed)},
                     {"folder", plan.team.folder},
                     {"checker", checker.path},
                     {"checker_sha256", checker.sha256},
                     {"archive", archive.path},
                     {"archive_sha256", archive.sha256}});
  nlohmann::ordered_json document = {{"generator", "variants build"}, {"teams", teams}};
  return document.dump(2) + "\n";
}

namespace {

// A spreadsheet runs a cell that starts with one of these as a formula (a
// team named =HYPERLINK(...) would become a live link); a leading ' makes
// such a cell text.  Then RFC 4180: a field with a comma, quote or line
// break is quoted, quotes doubled.
std::string csv_field(const std::string& cell) {
  constexpr std::string_view formula_leads = "=+-@\t\r";
  std::string text = !cell.empty() && formula_leads.find(cell.front()) != std::string_view::npos ? "'" + cell : cell;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string manifest_csv(const std::vector<TeamRecord>& records) {
  std::string out = "team,line,answer,rule_seed,folder,checker_sha256,archive_sha256\r\n";
  for (const auto& [plan, checker, archive] : records)
    out += csv_field(plan.team.name) + "," + std::to_string(plan.team.line) + "," + csv_field(plan.answer) + "," +
           std::to_string(plan.seed) + "," + csv_field(plan.team.folder) + "," + checker.sha256 + "," + archive.sha256 +
           "\r\n";
  return out;
}

std::string why_not_json(std::string_view text, std::size_t byte) {
  if (byte > text.size()) return "not JSON: the text ends before the JSON does";
  std::size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  std::size_t line_start = text.rfind('\n', at == 0 ? std::string::npos : at - 1);
  std::size_t column = line_start == std::string::npos ? at + 1 : at - line_start;
  return "not JSON: a syntax error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

namespace {

using nlohmann::json;

// One team's fields, each checked for what variants build writes.
Result<TeamRecord> record_in(const json& team, const std::string& where) {
  if (!team.is_object()) return Error{where + " is not an object"};
  for (const char* key : {"team", "line", "answer", "rule_seed", "folder", "checker_sha256", "archive_sha256"})
    if (!team.contains(key)) return Error{where + " has no \"" + key + "\""};
  auto text = [&](const char* key) -> Result<std::string> {
    if (!team[key].is_string()) return Error{where + "." + key + " is not a string"};
    return team[key].get<std::string>();
  };
  TeamPlan plan;
  std::string checker_sha256, archive_sha256;
  for (auto [key, field] : {std::pair{"team", &plan.team.name},
                            {"answer", &plan.answer},
                            {"folder", &plan.team.folder},
                            {"checker_sha256", &checker_sha256},
                            {"archive_sha256", &archive_sha256}}) {
    auto value = text(key);
    if (!value) return value.error();
    *field = *std::move(value);
  }
  if (!team["line"].is_number_unsigned()) return Error{where + ".line is not a whole number"};
  plan.team.line = team["line"].get<std::size_t>();
  auto seed = text("rule_seed");
  if (!seed) return seed.error();
  auto parsed = program::parse_u64(*seed);
  if (!parsed)
    return Error{where + ".rule_seed is " + json(*seed).dump() + ", not an unsigned 64-bit number in decimal"};
  plan.seed = *parsed;
  if (plan.answer.size() != model::answer_size)
    return Error{where + ".answer is " + std::to_string(plan.answer.size()) + " bytes, not the " +
                 std::to_string(model::answer_size) + " of an answer"};
  for (auto [key, digest] : {std::pair{"checker_sha256", &checker_sha256}, {"archive_sha256", &archive_sha256}})
    if (!is_sha256_hex(*digest)) return Error{where + "." + key + " is not 64 lower-case hex digits"};
  TeamRecord record = record_of(std::move(plan));
  record.checker.sha256 = std::move(checker_sha256);
  record.archive.sha256 = std::move(archive_sha256);
  return record;
}

// Two teams that share a name, answer, seed or digest would make trace name
// whichever comes first: such a manifest is no record of one build.
Result<program::Done> no_two_alike(const std::vector<TeamRecord>& records) {
  std::map<std::string, std::size_t> names, answers, seeds, digests;
  auto first = [](std::map<std::string, std::size_t>& seen, const std::string& value, std::size_t i,
                  const char* what) -> Result<program::Done> {
    auto [at, fresh] = seen.emplace(value, i);
    if (fresh) return program::Done{};
    if (at->second == i) return Error{"teams[" + std::to_string(i) + "] gives its checker and its archive one SHA-256"};
    return Error{"teams[" + std::to_string(at->second) + "] and teams[" + std::to_string(i) + "] share " + what};
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [plan, checker, archive] = records[i];
    for (auto check : {first(names, plan.team.name, i, "a team name"), first(answers, plan.answer, i, "an answer"),
                       first(seeds, std::to_string(plan.seed), i, "a rule seed"),
                       first(digests, checker.sha256, i, "a SHA-256"), first(digests, archive.sha256, i, "a SHA-256")})
      if (!check) return check.error();
  }
  return program::Done{};
}

}  // namespace

Result<std::vector<TeamRecord>> parse_manifest_json(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error{"not JSON: the file is empty"};
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    return Error{why_not_json(text, error.byte)};
  }
  if (!document.is_object() || !document.contains("teams") || !document["teams"].is_array())
    return Error{"not a variants manifest: no \"teams\" list"};
  const json& teams = document["teams"];
  if (teams.empty()) return Error{"the manifest names no team"};
  std::vector<TeamRecord> records;
  for (std::size_t i = 0; i < teams.size(); ++i) {
    auto record = record_in(teams[i], "teams[" + std::to_string(i) + "]");
    if (!record) return record.error();
    records.push_back(*std::move(record));
  }
  auto distinct = no_two_alike(records);
  if (!distinct) return distinct.error();
  return records;
}

}  // namespace variants::records
