// The proof a checker gets before it is written anywhere: the solver
// recovers exactly its answer from its bytes, and the file itself, run from
// memory, prints "yes " for that answer and not for a near miss or for
// another answer.  Running from a memory file means a folder mounted
// noexec, or a writer still holding the file, cannot fail a good checker;
// where the host forbids running memory files, a private file stands in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include "result.h"
#include <vector>

namespace proof {

struct Run {
  int status = -1;  // the exit status, or program::killed_by the signal that ended it
  std::string out;  // standard output
};

// A checker's bytes where they can be run, as often as needed: a sealed
// memory file, made with MFD_EXEC, which vm.memfd_noexec=1 requires.  Where
// vm.memfd_noexec=2 forbids running memory files, a private file (mode
// 0700) in $TMPDIR, or else in `file_folder` (the output's folder): the
// first whose mount lets a file run.  That file is removed as soon as it is
// written and opened for reading, before anything runs it, so that no run,
// however it ends, leaves it behind; stop signals wait while it has a name.
class Executable {
 public:
  static program::Result<Executable> load(std::span<const std::uint8_t> bytes, const std::string& file_folder = {});
  Executable(Executable&& other) noexcept : fd_(other.fd_), origin_(std::move(other.origin_)) { other.fd_ = -1; }
  Executable& operator=(Executable&&) = delete;
  ~Executable();

  // Runs it with input on standard input, no arguments and no environment.
  // A run that takes longer than a checker ever does is killed.
  program::Result<Run> run(std::string_view input) const;

  // "memory", or "a file in FOLDER".
  const std::string& origin() const { return origin_; }

 private:
  Executable(int fd, std::string origin) : fd_(fd), origin_(std::move(origin)) {}
  int fd_;
  std::string origin_;
};

// The steps of the proof, so that a test can make any one of them fail.
struct Steps {
  // The answer the solver recovers from the bytes, or why it cannot.
  std::function<program::Result<std::string>(std::vector<std::uint8_t>)> recover;
  // Runs the bytes on one input each; an empty result list means it could not run them.
  std::function<program::Result<std::vector<Run>>(std::span<const std::uint8_t>,
                                                            const std::vector<std::string>&)>
      run;
};

// The real steps; the checker is run from memory, or where the host forbids
// that, from a private file in $TMPDIR or else in `file_folder`.
Steps real_steps(const std::string& file_folder = {});

// The answer with one body byte changed, still of the form.
std::string near_miss(std::string_view answer);

// Done when the checker's bytes are proven for the answer (and refuse
// `other` when it is given), otherwise the one reason why not.  Answers are
// never part of the reason: it may reach a log.
program::Result<program::Done> prove(const std::vector<std::uint8_t>& bytes, std::string_view answer, std::string_view other = {},
                  const Steps& steps = real_steps());

}  // namespace proof
