#include "manifest.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "options.h"

namespace variants {

using program::Error;
using program::Result;

std::string manifest_json(const std::vector<ManifestEntry>& entries) {
  nlohmann::ordered_json teams = nlohmann::ordered_json::array();
  for (const ManifestEntry& e : entries)
    teams.push_back({{"team", e.team},
                     {"line", e.line},
                     {"answer", e.answer},
                     // A string: JSON readers that hold numbers as doubles
                     // would round a 64-bit seed.
                     {"rule_seed", std::to_string(e.rule_seed)},
                     {"folder", e.folder},
                     {"checker", e.folder + "/checker"},
                     {"checker_sha256", e.checker_sha256},
                     {"archive", e.folder + "/checker.tar.gz"},
                     {"archive_sha256", e.archive_sha256}});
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

std::string manifest_csv(const std::vector<ManifestEntry>& entries) {
  std::string out = "team,line,answer,rule_seed,folder,checker_sha256,archive_sha256\r\n";
  for (const ManifestEntry& e : entries)
    out += csv_field(e.team) + "," + std::to_string(e.line) + "," + csv_field(e.answer) + "," +
           std::to_string(e.rule_seed) + "," + csv_field(e.folder) + "," + e.checker_sha256 + "," +
           e.archive_sha256 + "\r\n";
  return out;
}

Result<std::vector<ManifestEntry>> parse_manifest_json(const std::string& text) {
  try {
    nlohmann::json document = nlohmann::json::parse(text);
    std::vector<ManifestEntry> entries;
    for (const nlohmann::json& team : document.at("teams")) {
      ManifestEntry e;
      e.team = team.at("team").get<std::string>();
      e.line = team.at("line").get<std::size_t>();
      e.answer = team.at("answer").get<std::string>();
      const std::string seed = team.at("rule_seed").get<std::string>();
      if (auto parsed = program::parse_u64(seed))
        e.rule_seed = *parsed;
      else
        return Error{"not a variants manifest: team '" + e.team + "' has the rule seed '" + seed +
                     "', not an unsigned 64-bit number"};
      e.folder = team.at("folder").get<std::string>();
      e.checker_sha256 = team.at("checker_sha256").get<std::string>();
      e.archive_sha256 = team.at("archive_sha256").get<std::string>();
      entries.push_back(std::move(e));
    }
    return entries;
  } catch (const std::exception& error) {
    return Error{std::string("not a variants manifest: ") + error.what()};
  }
}

}  // namespace variants
