#include "proof.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "answer_layout.h"
#include "solver.h"

namespace proof {
namespace {

// Longer than any checker takes by far: it reads one token and exits.
constexpr int run_timeout_ms = 20000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::variant<MemoryExecutable, std::string> MemoryExecutable::load(std::span<const std::uint8_t> bytes) {
  int fd = memfd_create("checker", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return errno_text("cannot make a memory file to run it from");
  MemoryExecutable executable(fd);
  if (!write_all(fd, bytes.data(), bytes.size())) return errno_text("cannot fill its memory file");
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return errno_text("cannot seal its memory file");
  return executable;
}

MemoryExecutable::~MemoryExecutable() {
  if (fd_ >= 0) close(fd_);
}

std::variant<Run, std::string> MemoryExecutable::run(std::string_view input) const {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return errno_text("cannot make a pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return errno_text("cannot make a pipe");
  }
  // vfork: the child borrows our memory until it execs, so starting it
  // costs nothing however large we are.
  pid_t parent = getpid();
  char name[] = "checker";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = vfork();
  if (pid == 0) {
    // Only calls that touch nothing of ours until the exec.  The child dies
    // with us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);  // may be missing in an empty root
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    if (null >= 0) dup2(null, STDERR_FILENO);
    fexecve(fd_, argv, envp);
    _exit(127);
  }
  int fork_errno = errno;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    errno = fork_errno;
    return errno_text("cannot start it");
  }
  // The input is one line, far less than a pipe holds; a child that exits
  // without reading it must not kill us.
  signal(SIGPIPE, SIG_IGN);
  write_all(in[1], input.data(), input.size());
  close(in[1]);

  Run result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_timeout_ms);
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.out.size() < (1 << 16)) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::string("it ran for more than ") + std::to_string(run_timeout_ms / 1000) + " s";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && result.out.empty())
    return std::string("it could not be started from memory");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Steps real_steps() {
  Steps steps;
  steps.recover = [](std::vector<std::uint8_t> bytes) -> std::variant<std::string, std::string> {
    auto solved = solver::solve(std::move(bytes));
    if (auto* why = std::get_if<std::string>(&solved)) return std::variant<std::string, std::string>(std::in_place_index<1>, *why);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::get<solver::Solution>(solved).answer);
  };
  steps.run = [](std::span<const std::uint8_t> bytes,
                 const std::vector<std::string>& inputs) -> std::variant<std::vector<Run>, std::string> {
    auto executable = MemoryExecutable::load(bytes);
    if (auto* why = std::get_if<std::string>(&executable)) return *why;
    std::vector<Run> runs;
    for (const std::string& input : inputs) {
      auto run = std::get<MemoryExecutable>(executable).run(input);
      if (auto* why = std::get_if<std::string>(&run)) return *why;
      runs.push_back(std::get<Run>(std::move(run)));
    }
    return runs;
  };
  return steps;
}

std::string near_miss(std::string_view answer) {
  std::string miss(answer);
  char& byte = miss[verdict::body_offset];
  byte = byte == '!' ? '"' : '!';
  return miss;
}

std::string prove(const std::vector<std::uint8_t>& bytes, std::string_view answer, std::string_view other,
                  const Steps& steps) {
  auto recovered = steps.recover(bytes);
  if (recovered.index() == 1) return "the solver cannot read it: " + std::get<1>(recovered);
  if (std::get<0>(recovered) != answer) return "the solver recovers another answer from it than the one it was made for";

  std::vector<std::string> inputs = {std::string(answer) + "\n", near_miss(answer) + "\n"};
  if (!other.empty()) inputs.push_back(std::string(other) + "\n");
  auto runs = steps.run(bytes, inputs);
  if (auto* why = std::get_if<std::string>(&runs)) return "it cannot be run: " + *why;
  const std::vector<Run>& results = std::get<std::vector<Run>>(runs);
  if (results.size() != inputs.size()) return "it cannot be run: not every input was given to it";
  auto said_yes = [](const Run& run, std::string_view token) {
    return run.status == 0 && run.out == std::string(token) + "\nyes \n1";
  };
  auto accepted = [](const Run& run) { return run.out.find("\nyes \n") != std::string::npos; };
  if (results[0].status >= 128)
    return "it was killed by signal " + std::to_string(results[0].status - 128) +
           " on its answer: its unwinder could not carry the verdict";
  if (!said_yes(results[0], answer)) return "it does not accept its answer";
  if (accepted(results[1]) || results[1].status != 0) return "it accepts a near miss of its answer";
  if (!other.empty() && (accepted(results[2]) || results[2].status != 0)) return "it accepts another team's answer";
  return {};
}

}  // namespace proof
