// The team batch: every team's checker stamped, proven and archived, in
// parallel, into a working folder; every failure names its team.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/archive.h"
#include "program/result.h"
#include "stamping/proof.h"
#include "variants/records/team_record.h"

namespace variants::batch {

using program::Done;
using program::Error;
using program::Result;

// What a batch does for one team, so that a test can make any step fail.
// Each worker keeps one checker file from team to team: the proof reads and
// runs it where it lies, and the team's files are written and hashed from
// it, so they are exactly the bytes proven.
struct BatchSteps {
  // Puts the team's checker in the worker's file: none yet for the worker's
  // first team (the step makes it), otherwise the one that holds the last
  // team's checker, so that only what differs need be written.
  std::function<Result<Done>(const records::TeamPlan&, std::optional<stamping::proof::CheckerFile>& file)> stamp;
  // Done when the file's bytes are proven for the answer and refuse `other`.
  std::function<Result<Done>(const stamping::proof::CheckerFile&, const std::string& answer, const std::string& other)> prove;
  std::function<Result<package::Archive>(std::span<const std::uint8_t>)> archive;
};

// Makes each team's checker and archive under FOLDER, at its record's
// paths, and gives back every team's record, in the order of the plans.
// Each team's file must refuse the answer of the team before it.  A failure
// is the one line that says what failed; a stop signal ends the batch early
// and is reported as such.
Result<std::vector<records::TeamRecord>> run_batch(std::vector<records::TeamPlan> plans, const std::filesystem::path& folder,
                                          unsigned jobs, const BatchSteps& steps, bool status_line);

// Done when every team's files differ from every other's; otherwise which two are the same bytes.
Result<Done> check_files_differ(const std::vector<records::TeamRecord>& records);

}  // namespace variants::batch
