#include "program/program.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <new>

namespace program {
namespace {

// Written by the handler and read by worker threads: sig_atomic_t is safe
// only within the thread the handler interrupts, a lock-free atomic across
// threads too.
std::atomic<int> noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
void note(int signal) { noted_signal = signal; }

}  // namespace

int Program::refuse(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), message.c_str());
  return exit_refused;
}

int Program::usage(const std::string& why) const {
  if (!why.empty()) std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
  std::fputs(usage_.c_str(), stderr);
  return exit_usage;
}

int Program::help() const {
  std::fputs(help_.c_str(), stdout);
  return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
}

const char* project_version() { return PROGRAM_VERSION; }

int Program::version() const {
  std::printf("%s %s\n", name_.c_str(), project_version());
  return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
}

int start(const Program& program, const std::function<int()>& body) {
  signal(SIGXFSZ, SIG_IGN);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return program.refuse("out of memory");
  }
}

void note_stop_signals() {
  // No SA_RESTART: a wait in open, write or flock returns EINTR, so that a
  // run blocked on a FIFO or a lock sees the stop.
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int stop_signal() { return noted_signal; }

}  // namespace program
