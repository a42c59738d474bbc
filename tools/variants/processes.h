// Child processes for a batch build: each runs in a process group of its
// own, so that a stop can end it with everything it started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace variants {

struct ChildResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output, when not sent to a log
  std::string failure;  // why it could not be started
};

// Runs argv with input on standard input.  With a log path, standard output
// and error go there; otherwise output is returned and errors are dropped.
ChildResult run_child(const std::vector<std::string>& argv, std::string_view input = {},
                      const std::string& log = {});

// Ends every child still running (SIGTERM to its group) and refuses new ones.
void stop_children();

}  // namespace variants
