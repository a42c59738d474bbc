// The record of a per-team build: for each team its answer, rule seed,
// folder and the SHA-256 of its two files, as JSON (read back by trace) and
// as CSV.  The JSON keeps every name exactly; the CSV, for spreadsheets,
// starts a cell that would run as a formula with a '.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"
#include "variants/records/team_record.h"

namespace variants::records {

std::string manifest_json(const std::vector<TeamRecord>& records);
std::string manifest_csv(const std::vector<TeamRecord>& records);
// The records as the JSON gives them, each file's path following from its team's folder.
program::Result<std::vector<TeamRecord>> parse_manifest_json(const std::string& text);

// Why `text` is not JSON, a parser having stopped at `byte` (1-based, as
// nlohmann::json's parse_error gives it): where, as a person finds it in
// an editor, or that the text ends first.
std::string why_not_json(std::string_view text, std::size_t byte);

}  // namespace variants::records
