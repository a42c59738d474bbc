#include "program/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "program/write_all.h"
#include "program/program.h"

extern char** environ;

namespace program {
namespace {

// Shared by every start of a child, exclusive while a file to be run is written.
std::shared_mutex starting_children;

Error system_error(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

// The descriptors the child gets and ours to close once it runs.
struct Streams {
  int child[3] = {-1, -1, -1};
  int read_end[3] = {-1, -1, -1};  // ours, for captured output
  std::vector<int> owned;
  ~Streams() {
    for (int fd : owned) close(fd);
    for (int fd : read_end)
      if (fd >= 0) close(fd);
  }
};

// Standard input from a memory file, so that a child that never reads it
// cannot block us; output through pipes, read as it comes.
Result<Done> open_streams(const ChildCommand& command, Streams& streams) {
  const int given[3] = {command.in, command.out, command.err};
  for (int k = 0; k < 3; ++k) {
    if (given[k] != captured) {
      streams.child[k] = given[k];
      continue;
    }
    if (k == 0) {
      int fd = memfd_create("input", MFD_CLOEXEC);
      if (fd < 0) return system_error("cannot make a memory file for its input");
      streams.owned.push_back(fd);
      std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(command.input.data()),
                                          command.input.size());
      if (Result<Done> filled = write_all(fd, input); !filled)
        return Error{"cannot fill its input: " + filled.error().message};
      lseek(fd, 0, SEEK_SET);
      streams.child[0] = fd;
      continue;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return system_error("cannot make a pipe");
    streams.owned.push_back(ends[1]);
    streams.read_end[k] = ends[0];
    streams.child[k] = ends[1];
  }
  return Done{};
}

// A descriptor the child needs that is one of 0..2 (ours were closed when it
// was opened) would be overwritten by the dup2 of another stream before it
// is used, or keep its close-on-exec flag: the child gets a copy above 2.
// One that is not open is closed in the child too.
Result<int> above_standard_streams(int fd, Streams& streams) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) {
    if (errno == EBADF) return -1;
    return system_error("cannot move a descriptor above the standard streams");
  }
  streams.owned.push_back(copy);
  return copy;
}

// Reads both outputs to their end, or until the deadline; false when it passed.
bool collect(Streams& streams, ChildRun& run, const ChildCommand& command) {
  std::string* into[3] = {nullptr, &run.out, &run.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(command.timeout_ms);
  char buffer[4096];
  for (;;) {
    pollfd ready[2];
    int open_ends = 0, kinds[2];
    for (int k = 1; k < 3; ++k)
      if (streams.read_end[k] >= 0) {
        ready[open_ends] = {streams.read_end[k], POLLIN, 0};
        kinds[open_ends++] = k;
      }
    if (open_ends == 0) return true;
    int wait_ms = -1;
    if (command.timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    int polled = poll(ready, open_ends, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return false;
    for (int i = 0; i < open_ends; ++i) {
      if (ready[i].revents == 0) continue;
      int& fd = streams.read_end[kinds[i]];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      std::string& text = *into[kinds[i]];
      if (text.size() < command.output_limit)
        text.append(buffer, std::min(static_cast<std::size_t>(n), command.output_limit - text.size()));
    }
  }
}

}  // namespace

std::unique_lock<std::shared_mutex> hold_back_children() { return std::unique_lock(starting_children); }

Result<ChildRun> run_child(const ChildCommand& command) {
  Streams streams;
  if (Result<Done> opened = open_streams(command, streams); !opened) return opened.error();
  int executable = -1;
  if (command.executable >= 0) {
    auto moved = above_standard_streams(command.executable, streams);
    if (!moved) return moved.error();
    if (*moved < 0) return Error{"the file to run is not open"};
    executable = *moved;
  }
  for (int& fd : streams.child) {
    auto moved = above_standard_streams(fd, streams);
    if (!moved) return moved.error();
    fd = *moved;
  }
  // Everything the child uses is made before it starts: between vfork and
  // the exec it borrows our memory and may touch nothing of ours.
  std::vector<char*> argv;
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};
  char** envp = command.empty_environment ? no_environment : environ;
  pid_t parent = getpid();
  // Held until the child has executed: vfork returns only then.
  std::shared_lock starting(starting_children);
  pid_t pid = vfork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(exit_not_executed);
    for (int k = 0; k < 3; ++k) {
      if (streams.child[k] < 0)
        close(k);
      else if (dup2(streams.child[k], k) < 0)
        _exit(exit_not_executed);
    }
    if (executable >= 0)
      fexecve(executable, argv.data(), envp);
    else
      execve(command.path.c_str(), argv.data(), envp);
    _exit(exit_not_executed);
  }
  if (pid < 0) return system_error("cannot start it");
  starting.unlock();
  // Our copies of the child's ends go, so its exit ends the outputs.
  for (int fd : streams.owned) close(fd);
  streams.owned.clear();

  ChildRun run;
  bool in_time = collect(streams, run, command);
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!in_time) return Error{"it ran for more than " + std::to_string(command.timeout_ms / 1000) + " s"};
  run.max_rss_kb = usage.ru_maxrss;
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.status = killed_by(run.signal);
  } else {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace program
