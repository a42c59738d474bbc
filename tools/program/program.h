// The ground floor every tool of the project stands on (tools/program: this
// file, result.h, options.h, files.h and its parts, child.h), not a tool of
// its own.  Here: what every tool does when it ends, its exit statuses, named
// once, and the two ways it refuses, a refused input and a wrong command line.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace program {

// Exit statuses.  A run ended by a signal, or a child of ours so ended,
// exits with 128 + the signal (killed_by).
enum Exit : int {
  exit_ok = 0,
  exit_refused = 1,  // the input was refused: one line on stderr says why
  exit_usage = 2,    // the command line was wrong: the usage on stderr
};
// A tool may name statuses of its own above these (variants trace's 3).

constexpr int killed_by(int signal) { return 128 + signal; }

// One program's name and usage, and the ways it ends on a failure.
class Program {
 public:
  // help is what --help prints, when it says more than the usage.
  Program(std::string name, std::string usage, std::string help = {})
      : name_(std::move(name)), usage_(std::move(usage)), help_(help.empty() ? usage_ : std::move(help)) {}

  // "NAME: message" on stderr; returns exit_refused.
  int refuse(const std::string& message) const;
  // "NAME: why" (when there is a why) and the usage on stderr; returns exit_usage.
  int usage(const std::string& why = {}) const;
  // The help (by default the usage) on stdout, for --help; returns exit_ok,
  // or exit_refused when stdout cannot take it.
  int help() const;
  // "NAME VERSION" on stdout, for --version, the version project() gives;
  // returns exit_ok, or exit_refused when stdout cannot take it.
  int version() const;

  const std::string& name() const { return name_; }

 private:
  std::string name_, usage_, help_;
};

// The version project() gives, as every tool's --version prints it.
const char* project_version();

// Every tool's main runs its body through this, the one place programs
// start: SIGXFSZ is ignored, so that a write past a file-size limit fails
// with EFBIG and is said as any failed write is, naming the file; running
// out of memory is one line and exit_refused, not an abort.
int start(const Program& program, const std::function<int()>& body);

// SIGINT, SIGTERM and SIGHUP are noted from here on, not fatal, so that a
// stopped run can remove what it made and exit with killed_by(the signal).
void note_stop_signals();
// The stop signal noted, or 0.
int stop_signal();

}  // namespace program
