// Where a run that makes a folder OUT (`variants build`'s batch, `variants
// team --out`'s one team) works until it is done: a folder `.NAME.tmp-XXXXXX`
// beside OUT, readable by its owner only, renamed to OUT last and never over
// an OUT that appeared meanwhile.  The run holds `flock` on the file `.lock`
// inside it while it lives, so a later run can tell a folder left by a killed
// run (no one holds the lock: removed) from one still being filled (refused).
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "program/program.h"
#include "program/result.h"

namespace variants::staging {

using program::Error;
using program::Result;

// A stopped run removes what it made (program.h).
using program::note_stop_signals;
using program::stop_signal;
// How a run that stop_signal() ended fails: "stopped by SIGNAL; nothing was kept".
Error stopped_by_signal();

class Staging {
 public:
  // Checks OUT (absent, its folder there), clears folders of killed runs
  // into the same OUT, and makes the working folder.
  static Result<Staging> begin(const std::string& out);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();  // removes the folder unless it was committed

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& out() const { return out_; }

  // Renames the folder to OUT, or says why not (the folder is then removed).
  Result<program::Done> commit();

 private:
  Staging(std::filesystem::path out, std::filesystem::path folder, int lock)
      : out_(std::move(out)), folder_(std::move(folder)), lock_(lock) {}
  void abandon();
  std::filesystem::path out_, folder_;
  int lock_ = -1;
};

// The one sequence of every run that makes OUT: stop signals noted from here
// on, the working folder begun, `fill` run on it unless a stop came
// meanwhile, and the rename to OUT unless one came while it ran.  A failure
// or a stop keeps nothing.  Gives OUT as the run names it (absolute).
Result<std::filesystem::path> make_out(const std::string& out,
                                       const std::function<Result<program::Done>(const std::filesystem::path&)>& fill);

}  // namespace variants::staging
