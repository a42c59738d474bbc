// The team batch: every team's checker stamped, proven and archived, in
// parallel, into a working folder; every failure names its team.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files.h"
#include "inputs.h"

namespace variants {

struct TeamPlan {
  Team team;
  std::string answer;
  std::uint64_t seed = 0;
};

struct TeamFiles {
  std::string checker_sha256, archive_sha256;
};

// What a batch does for one team, so that a test can make any step fail.
struct BatchSteps {
  std::function<std::vector<std::uint8_t>(const TeamPlan&)> stamp;
  // Empty when the bytes are proven for the answer and refuse `other`.
  std::function<std::string(const std::vector<std::uint8_t>&, const std::string& answer, const std::string& other)> prove;
  std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> archive;
};

// Makes FOLDER/<team folder>/checker and checker.tar.gz for every team.
// Each team's file must refuse the answer of the team before it.  Empty on
// success, otherwise the one line that says what failed; a stop signal
// ends the batch early and is reported as such.
std::string run_batch(const std::vector<TeamPlan>& plans, const std::filesystem::path& folder, unsigned jobs,
                      const BatchSteps& steps, std::vector<TeamFiles>& files, bool status_line);

// Why two teams' files are the same bytes, or empty when all differ.
std::string same_files_fault(const std::vector<TeamPlan>& plans, const std::vector<TeamFiles>& files);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace variants
