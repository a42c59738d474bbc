// The record of a per-team build: for each team its answer, rule seed,
// folder and the SHA-256 of its two files, as JSON (read back by trace) and
// as CSV.  The JSON keeps every name exactly; the CSV, for spreadsheets,
// starts a cell that would run as a formula with a '.
#pragma once

#include <cstdint>
#include <string>
#include "result.h"
#include <vector>

namespace variants {

struct ManifestEntry {
  std::string team;
  std::size_t line = 0;
  std::string answer;
  std::uint64_t rule_seed = 0;
  std::string folder;
  std::string checker_sha256;
  std::string archive_sha256;
};

std::string manifest_json(const std::vector<ManifestEntry>& entries);
std::string manifest_csv(const std::vector<ManifestEntry>& entries);
program::Result<std::vector<ManifestEntry>> parse_manifest_json(const std::string& text);

}  // namespace variants
