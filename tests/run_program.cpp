#include "run_program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {
namespace {

// In-memory files never fill up, so no pipe can deadlock the child.
int memory_file(std::string_view contents) {
  int fd = memfd_create("stream", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
    throw std::runtime_error("cannot fill the input");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Opens what the child gets for one stream; -1 for a closed one.
int open_stream(Stream stream, std::string_view input, bool for_input) {
  switch (stream) {
    case Stream::captured: return memory_file(for_input ? input : std::string_view{});
    case Stream::closed: return -1;
    case Stream::dev_null: return open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    case Stream::dev_full: return open("/dev/full", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    case Stream::directory: return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return -1;
}

void install(int fd, int target) {
  if (fd < 0)
    close(target);
  else if (dup2(fd, target) < 0)
    _exit(126);
}

}  // namespace

Result run(const std::string& program, const std::vector<std::string>& args,
           std::string_view input, Streams streams) {
  int in = open_stream(streams.in, input, true);
  int out = open_stream(streams.out, {}, false);
  int err = memory_file({});
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    install(in, 0);
    install(out, 1);
    install(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Result result;
  result.max_rss_kb = usage.ru_maxrss;
  if (streams.out == Stream::captured) result.out = contents(out);
  result.err = contents(err);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  for (int fd : {in, out, err})
    if (fd >= 0) close(fd);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace testing_support
