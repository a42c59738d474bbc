// The team batch: every team's file made (team_file.h), in parallel, into a
// working folder.  Each worker keeps one checker file from team to team: the
// proof reads and runs it where it lies, and the team's files are written
// and hashed from it, so they are exactly the bytes proven.  Every failure
// names its team.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "program/result.h"
#include "variants/records/team_record.h"
#include "variants/team_file/team_file.h"

namespace variants::batch {

using program::Done;
using program::Error;
using program::Result;

// Makes each team's checker and archive under FOLDER, at its record's
// paths, and gives back every team's record, in the order of the plans.
// Each team's file must refuse the answer of the team before it.  A failure
// is the one line that says what failed; a stop signal ends the batch early
// and is reported as such.
Result<std::vector<records::TeamRecord>> run_batch(std::vector<records::TeamPlan> plans,
                                                   const std::filesystem::path& folder, unsigned jobs,
                                                   const team_file::Steps& steps, bool status_line);

// Done when every team's files differ from every other's; otherwise which two are the same bytes.
Result<Done> check_files_differ(const std::vector<records::TeamRecord>& records);

}  // namespace variants::batch
