#include "support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "program/files.h"

namespace support {
namespace {

// What the child gets for one stream: captured, or a descriptor of ours.
int open_stream(Stream stream, bool for_input) {
  switch (stream) {
    case Stream::captured: return program::captured;
    case Stream::closed: return -1;
    case Stream::dev_null: return open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    case Stream::dev_full: return open("/dev/full", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    case Stream::directory: return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return -1;
}

}  // namespace

program::ChildRun run(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                      Streams streams) {
  program::ChildCommand command;
  command.path = program;
  command.argv = {program};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.input = input;
  command.in = open_stream(streams.in, true);
  command.out = open_stream(streams.out, false);
  auto child = program::run_child(command);
  for (int fd : {command.in, command.out})
    if (fd >= 0) close(fd);
  if (!child) throw std::runtime_error(program + ": " + child.error().message);
  return *std::move(child);
}

std::string said_in_a_child(const std::function<std::string()>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no process";
  if (pid == 0) {
    close(report[0]);
    std::string said = body();
    if (write(report[1], said.data(), said.size()) < 0) _exit(1);
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return said;
}

std::string read_file(const std::string& path) {
  auto text = program::read_file(path, std::size_t(1) << 30);
  if (!text) throw std::runtime_error(text.error().message);
  return *std::move(text);
}

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace support
