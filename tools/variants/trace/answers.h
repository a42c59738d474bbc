// An answer as the checker reads it, and whether a team's file accepts it.
#pragma once

#include <string>
#include <string_view>

#include "variants/records/team_record.h"

namespace variants::trace {

// The token the checker would read: leading white space skipped, up to the
// next white space, at most 100 bytes, of which the first 42 count.
std::string as_the_checker_reads(std::string_view input);

// The input without the white space the checker skips, at either end.
std::string_view trimmed(std::string_view input);

// Whether the token's lead and tail are the answer's: what a file's gate
// compares.  False unless both are an answer's 42 bytes long.
bool same_gate(std::string_view answer, std::string_view token);

// Whether the file made for this plan accepts the token: its gate bytes
// are the answer's, and its rule sums to zero over the token's body.
bool accepted_by(const records::TeamPlan& plan, const std::string& token);

}  // namespace variants::trace
