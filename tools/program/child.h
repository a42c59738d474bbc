// Runs a child program and collects what it writes: the one way the tools,
// and the tests, start another program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace program {

// The status of a child that could not be executed, as a shell reports it.
inline constexpr int exit_not_executed = 127;

// A standard stream of the child that is given (input) or collected (output);
// any other value is a descriptor of ours to hand it, -1 leaving it closed.
inline constexpr int captured = -2;

struct ChildCommand {
  std::string path;                // the program to run, unless
  int executable = -1;             // an open executable file is run instead (a sealed memory file)
  std::vector<std::string> argv;   // argv[0] first
  bool empty_environment = false;  // otherwise ours
  std::string_view input;          // standard input, when it is captured
  int in = captured, out = captured, err = captured;
  int timeout_ms = 0;  // 0: none; a child past it is killed and the run refused
  std::size_t output_limit =
      std::numeric_limits<std::size_t>::max();  // kept of each output; the rest is read and dropped
};

struct ChildRun {
  int status = -1;  // the exit status, or killed_by(signal)
  int signal = 0;   // the signal that ended it, or 0
  std::string out, err;
  long max_rss_kb = 0;  // the child's peak resident memory
};

// Held while a file that is to be executed is open for writing: no child
// starts meanwhile, so none inherits the descriptor and makes running the
// file fail with ETXTBSY until that child has itself executed.
[[nodiscard]] std::unique_lock<std::shared_mutex> hold_back_children();

// Starts the child with vfork, so that starting it costs nothing however
// large we are; it dies with us.  A program that cannot be executed exits
// with exit_not_executed.  Refused only when it cannot be started or ran past its time.
Result<ChildRun> run_child(const ChildCommand& command);

}  // namespace program
