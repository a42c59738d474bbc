// One team file made on its own, outside a batch, from the base checker
// --from names (or the carried one): `variants team --out`'s folder and
// `variants stamp`'s outputs.  Each is the whole of its verb's work once
// the options are read, so that the verb only reports.  Stop signals are
// noted once the base checker is read: a stop then ends the run with a
// failure that says so, and program::stop_signal() is the signal.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "program/result.h"
#include "variants/records/team_record.h"

namespace variants::team_file {

// The plan's proven checker and archive in OUT, a folder that appears whole
// or not at all (staging::make_out), and their digests: the checker's, then
// the archive's.  The base checker is prepared from PREPARED's file when
// PREPARED is not empty (base_checker::load_prepared), which says on stderr
// when a file there was not used or could not be kept.  A failure names the
// identity: "identity 'NAME': its file is not proven: ...".
program::Result<std::pair<std::string, std::string>> make_folder(const records::TeamPlan& plan,
                                                                 const std::string& from_path, const std::string& out,
                                                                 const std::string& prepared = {});

// The plan's proven checker written to OUT and, when `archive` names one,
// its archive there: both or neither (program::write_outputs).
program::Result<program::Done> make_outputs(const records::TeamPlan& plan, const std::string& from_path,
                                            const std::string& out, const std::optional<std::string>& archive);

}  // namespace variants::team_file
