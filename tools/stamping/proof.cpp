#include "proof.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "answer_layout.h"
#include "child.h"
#include "files.h"
#include "solver.h"

namespace proof {

using program::Error;
using program::Result;

namespace {

// Longer than any checker takes by far: it reads one token and exits.
constexpr int run_timeout_ms = 20000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<MemoryExecutable> MemoryExecutable::load(std::span<const std::uint8_t> bytes) {
  int fd = memfd_create("checker", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Error{errno_text("cannot make a memory file to run it from")};
  MemoryExecutable executable(fd);
  if (auto filled = program::write_all(fd, bytes); !filled)
    return Error{"cannot fill its memory file: " + filled.error().message};
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return Error{errno_text("cannot seal its memory file")};
  return executable;
}

MemoryExecutable::~MemoryExecutable() {
  if (fd_ >= 0) close(fd_);
}

Result<Run> MemoryExecutable::run(std::string_view input) const {
  program::ChildCommand command;
  command.executable = fd_;
  command.argv = {"checker"};
  command.empty_environment = true;
  command.input = input;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);  // may be missing in an empty root: then ours
  command.err = null >= 0 ? null : STDERR_FILENO;
  command.timeout_ms = run_timeout_ms;
  command.output_limit = 1 << 16;
  auto child = program::run_child(command);
  if (null >= 0) close(null);
  if (!child) return child.error();
  if (child->status == program::exit_not_executed && child->signal == 0 && child->out.empty())
    return Error{"it could not be started from memory"};
  return Run{child->status, std::move(child->out)};
}

Steps real_steps() {
  Steps steps;
  steps.recover = [](std::vector<std::uint8_t> bytes) -> Result<std::string> {
    auto solved = solver::solve(std::move(bytes));
    if (!solved) return solved.error();
    return solved->answer;
  };
  steps.run = [](std::span<const std::uint8_t> bytes, const std::vector<std::string>& inputs) -> Result<std::vector<Run>> {
    auto executable = MemoryExecutable::load(bytes);
    if (!executable) return executable.error();
    std::vector<Run> runs;
    for (const std::string& input : inputs) {
      auto run = executable->run(input);
      if (!run) return run.error();
      runs.push_back(*std::move(run));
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

Result<program::Done> prove(const std::vector<std::uint8_t>& bytes, std::string_view answer, std::string_view other,
                  const Steps& steps) {
  auto recovered = steps.recover(bytes);
  if (!recovered) return Error{"the solver cannot read it: " + recovered.error().message};
  if (*recovered != answer) return Error{"the solver recovers another answer from it than the one it was made for"};

  std::vector<std::string> inputs = {std::string(answer) + "\n", near_miss(answer) + "\n"};
  if (!other.empty()) inputs.push_back(std::string(other) + "\n");
  auto runs = steps.run(bytes, inputs);
  if (!runs) return Error{"it cannot be run: " + runs.error().message};
  const std::vector<Run>& results = *runs;
  if (results.size() != inputs.size()) return Error{"it cannot be run: not every input was given to it"};
  auto said_yes = [](const Run& run, std::string_view token) {
    return run.status == 0 && run.out == std::string(token) + "\nyes \n1";
  };
  auto accepted = [](const Run& run) { return run.out.find("\nyes \n") != std::string::npos; };
  if (results[0].status >= 128)
    return Error{"it was killed by signal " + std::to_string(results[0].status - 128) +
                 " on its answer: its unwinder could not carry the verdict"};
  if (!said_yes(results[0], answer)) return Error{"it does not accept its answer"};
  if (accepted(results[1]) || results[1].status != 0) return Error{"it accepts a near miss of its answer"};
  if (!other.empty() && (accepted(results[2]) || results[2].status != 0))
    return Error{"it accepts another team's answer"};
  return program::Done{};
}

}  // namespace proof
