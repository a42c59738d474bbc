// The records a per-team build leaves beside the teams' folders:
// SHA256SUMS, manifest.csv and manifest.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "program/result.h"
#include "variants/records/team_record.h"

namespace variants::records {

// sha256sum's lines for every team's two files, sorted by path.
std::string sha256_sums(const std::vector<TeamRecord>& records);

// Writes the three records into FOLDER, mode 0600 (the manifests hold every
// answer: their owner's alone, like the key); never over an existing file.
program::Result<program::Done> write_records(const std::filesystem::path& folder,
                                             const std::vector<TeamRecord>& records);

}  // namespace variants::records
