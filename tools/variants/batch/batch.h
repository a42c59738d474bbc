// The team batch: every team's checker stamped, proven and archived, in
// parallel, into a working folder; every failure names its team.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "inputs.h"
#include "result.h"

namespace variants {

using program::Done;
using program::Error;
using program::Result;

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
  // Done when the bytes are proven for the answer and refuse `other`.
  std::function<Result<Done>(const std::vector<std::uint8_t>&, const std::string& answer, const std::string& other)> prove;
  std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> archive;
};

// Makes FOLDER/<team folder>/checker and checker.tar.gz for every team.
// Each team's file must refuse the answer of the team before it.  A failure
// is the one line that says what failed; a stop signal ends the batch early
// and is reported as such.
Result<Done> run_batch(const std::vector<TeamPlan>& plans, const std::filesystem::path& folder, unsigned jobs,
                      const BatchSteps& steps, std::vector<TeamFiles>& files, bool status_line);

// Done when every team's files differ from every other's; otherwise which two are the same bytes.
Result<Done> check_files_differ(const std::vector<TeamPlan>& plans, const std::vector<TeamFiles>& files);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace variants
