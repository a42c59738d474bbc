// The one line a batch shows on a terminal while it runs: how many teams
// are done, the rate and the time left.  Nothing when stderr is not a
// terminal, so logs stay clean.
#pragma once

#include <chrono>
#include <cstddef>

namespace variants::batch {

class StatusLine {
 public:
  StatusLine(std::size_t total, bool shown);
  void show(std::size_t done);
  // The last state, then an end of line.
  void finish(std::size_t done);

 private:
  std::size_t total_;
  bool shown_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace variants::batch
