// The proof a checker gets before it is written anywhere: the solver
// recovers exactly its answer from its bytes, and the file itself, run from
// memory, prints "yes " for that answer and not for a near miss or for
// another answer.  Running from a memory file means a folder mounted
// noexec, or a writer still holding the file, cannot fail a good checker;
// where the host forbids running memory files, a private file stands in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace stamping::proof {

struct Run {
  int status = -1;  // the exit status, or program::killed_by the signal that ended it
  std::string out;  // standard output
};

// A checker's bytes where they can be run, as often as needed: a sealed
// memory file, made with MFD_EXEC, which vm.memfd_noexec=1 requires.  Where
// vm.memfd_noexec=2 forbids running memory files, a private file (mode
// 0700) in $TMPDIR, or else in `file_folder` (the output's folder): the
// first whose mount lets a file run.  That file is removed as soon as it is
// written, before anything runs it, and stop signals wait while it has a
// name, so that no stop leaves it behind; one a SIGKILL leaves is removed
// by the next run's first private file there (program::remove_leftovers:
// a run holds an flock on its own while it has a name).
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
  friend class CheckerFile;
  Executable(int fd, std::string origin) : fd_(fd), origin_(std::move(origin)) {}
  int fd_;
  std::string origin_;
};

// A checker's bytes kept to be run again and again, and rewritten in place
// between runs: one file for a worker that proves team after team, so that
// each team costs only the bytes its stamp changes.  A memory file mapped
// into this process and sealed against every other change: it cannot grow
// or shrink, and no write() or new writable mapping reaches it, so what runs
// is exactly what the mapping holds.  Where vm.memfd_noexec=2 forbids
// running memory files, the bytes lie in plain memory and each run() makes
// its private file from them (Executable::load).
class CheckerFile {
 public:
  // A file holding `bytes`.
  static program::Result<CheckerFile> make(std::span<const std::uint8_t> bytes, const std::string& file_folder = {});
  // Puts `bytes` in `file`: in place when it holds as many, otherwise in a new file.
  static program::Result<program::Done> hold(std::optional<CheckerFile>& file, std::span<const std::uint8_t> bytes,
                                             const std::string& file_folder = {});

  CheckerFile(CheckerFile&& other) noexcept;
  CheckerFile& operator=(CheckerFile&&) = delete;
  ~CheckerFile();

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Runs the bytes as they are now on each input in turn (Executable::run).
  program::Result<std::vector<Run>> run(const std::vector<std::string>& inputs) const;

  // Whether the bytes lie in a memory file that runs them (otherwise each run makes a private file).
  bool in_memory() const { return memory_.has_value(); }

 private:
  CheckerFile(std::optional<Executable> memory, std::uint8_t* mapped, std::vector<std::uint8_t> plain, std::size_t size,
              std::string file_folder);
  std::optional<Executable> memory_;  // the memory file, where the host lets one run
  std::uint8_t* mapped_;              // its mapping (null when it is empty)
  std::vector<std::uint8_t> plain_;   // the bytes where no memory file runs
  std::uint8_t* data_;                // the one or the other
  std::size_t size_;
  std::string file_folder_;
};

// The steps of the proof, so that a test can make any one of them fail.
struct Steps {
  // The answer the solver recovers from the bytes, or why it cannot.
  std::function<program::Result<std::string>(std::span<const std::uint8_t>)> recover;
  // The bytes in a file that runs them, or why there can be none.
  std::function<program::Result<CheckerFile>(std::span<const std::uint8_t>)> load;
  // Runs the file on one input each; an empty result list means it could not run them.
  std::function<program::Result<std::vector<Run>>(const CheckerFile&, const std::vector<std::string>&)> run;
};

// The real steps; the checker is run from memory, or where the host forbids
// that, from a private file in $TMPDIR or else in `file_folder`.
Steps real_steps(const std::string& file_folder = {});

// The answer with one body byte changed, still of the form.
std::string near_miss(std::string_view answer);

// Done when the checker's bytes are proven for the answer (and refuse
// `other` when it is given), otherwise the one reason why not.  Answers are
// never part of the reason: it may reach a log.
program::Result<program::Done> prove(std::span<const std::uint8_t> bytes, std::string_view answer,
                                     std::string_view other = {}, const Steps& steps = real_steps());

// The same proof of the bytes a file holds, read and run where they lie.
program::Result<program::Done> prove(const CheckerFile& file, std::string_view answer, std::string_view other = {},
                                     const Steps& steps = real_steps());

}  // namespace stamping::proof
