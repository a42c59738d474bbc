#include "run_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "child.h"
#include "files.h"

namespace testing_support {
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

Result run(const std::string& program, const std::vector<std::string>& args,
           std::string_view input, Streams streams) {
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
  Result result;
  result.out = std::move(child->out);
  result.err = std::move(child->err);
  result.exit_code = child->signal ? -1 : child->status;
  result.signal = child->signal;
  result.max_rss_kb = child->max_rss_kb;
  return result;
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

}  // namespace testing_support
