// Which team a leaked file or a submitted answer belongs to, and what names
// it: the verdict `variants trace` reports.
#pragma once

#include <string>

#include "program/result.h"
#include "variants/trace/event.h"

namespace variants::trace {

// What trace found, as a person and a script read it.
enum class Kind { team, near_miss, none };
struct Verdict {
  Kind kind;
  const Team* team = nullptr;
  std::string evidence;  // what names the team, or why none is named
  std::string line;      // the line on stderr, or none
};

// The team whose flag the input is, as the checker reads it, else a team
// whose file accepts it (a near miss).
Verdict trace_answer(const Event& event, const std::string& input);

// The team of the file at `path` ("-": standard input): a team's checker or
// archive byte for byte, else every checker it wraps, read for the team
// whose rule or body it holds, with each way it differs from that team's
// file.  Refuses a file that cannot be read as a checker, and one whose
// checkers name no one team.
program::Result<Verdict> trace_file(const Event& event, const std::string& path);

}  // namespace variants::trace
