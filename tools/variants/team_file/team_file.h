// One proven team file: a team's checker stamped into a checker file, proven
// to accept the team's answer (and to refuse another), then archived.  The
// batch makes every team's this way, and `variants stamp` and `variants
// team` their one, so that all of them hand out the same bytes for the same
// answer and seed.  The steps are parameters, so that a test drives this very
// sequence with a step that misbehaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "package/archive.h"
#include "program/result.h"
#include "stamping/proof.h"
#include "variants/records/team_record.h"

namespace variants::team_file {

using program::Done;
using program::Error;
using program::Result;

struct Steps {
  // Puts the team's checker in `file`: none yet on a worker's first team
  // (the step makes it), otherwise the one holding the last team's checker,
  // so that only what differs need be written.
  std::function<Result<Done>(const records::TeamPlan&, std::optional<stamping::proof::CheckerFile>& file)> stamp;
  // Done when the file's bytes are proven for the answer and refuse `other`.
  std::function<Result<Done>(const stamping::proof::CheckerFile&, const std::string& answer, const std::string& other)>
      prove;
  // The checker's archive; none is made where this is empty.
  std::function<Result<package::Archive>(std::span<const std::uint8_t>)> archive;
};

// A made file: the proven bytes where the checker file holds them (valid
// while it lives and is not stamped again), and their archive.
struct Made {
  std::span<const std::uint8_t> checker;
  std::optional<package::Archive> archive;
};

// Which step failed, and its one line, so that each caller says it in its
// own words.
struct Failure {
  enum Step { stamp, prove, archive } step;
  std::string why;
};

std::variant<Made, Failure> make(const records::TeamPlan& plan, const std::string& other,
                                 std::optional<stamping::proof::CheckerFile>& file, const Steps& steps);

// What failed, as a team's failure says it: "its file is not proven".
const char* what_failed(Failure::Step step);

// The failure as a batch of teams reports it: "team 'NAME' (line N): its file is not proven: ...".
Error team_failure(const records::TeamPlan& plan, const Failure& failure);

// Writes the made files into FOLDER (which exists) under their names in a
// team folder, each a new file, and gives their digests: the checker's,
// then the archive's.
Result<std::pair<std::string, std::string>> write_into(const std::filesystem::path& folder, const Made& made);

}  // namespace variants::team_file
