// An answer as the checker reads it, and whether a team's file accepts it.
#pragma once

#include <string>
#include <string_view>

#include "variants/records/team_record.h"

namespace variants::trace {

// The token the checker would read: leading white space skipped, up to the
// next white space, at most 100 bytes, of which the first 42 count.
std::string as_the_checker_reads(std::string_view input);

// Whether the file made for this record accepts the token: its gate bytes
// are the answer's, and its rule sums to zero over the token's body.
bool accepted_by(const records::TeamRecord& record, const std::string& token);

}  // namespace variants::trace
