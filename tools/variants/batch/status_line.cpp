#include "variants/batch/status_line.h"

#include <cstdio>

namespace variants::batch {

StatusLine::StatusLine(std::size_t total, bool shown)
    : total_(total), shown_(shown), start_(std::chrono::steady_clock::now()) {}

void StatusLine::show(std::size_t done) {
  if (!shown_) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double rate = seconds > 0 ? done / seconds : 0;
  double left = rate > 0 ? (total_ - done) / rate : 0;
  std::fprintf(stderr, "\r\033[K[%zu/%zu] %.1f teams/s, %.0f s left", done, total_, rate, left);
}

void StatusLine::finish(std::size_t done) {
  if (!shown_) return;
  show(done);
  std::fputs("\n", stderr);
}

}  // namespace variants::batch
