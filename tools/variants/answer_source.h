// Where a verb takes an answer from: the command line, a variable the
// command line names, or a file (standard input as "-"), so that an answer
// need not show in the process list.
#pragma once

#include <string>

#include "program/options.h"
#include "program/result.h"

namespace variants {

// How many of --answer, --answer-env and --answer-file the command line
// gives: a verb asks for exactly one.
int answer_sources_given(const program::ParsedOptions& options);

// The answer from the one of --answer, --answer-env and --answer-file that
// is given: a variable named must be set and not empty, a file (or pipe)
// holds at most a few KiB, and its trailing LF or CRLF is not part of it.
program::Result<std::string> answer_from(const program::ParsedOptions& options);

}  // namespace variants
