// Runs a program with given standard streams and collects what it wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class Stream {
  captured,   // standard input from the given bytes; output collected
  closed,     // the descriptor is not open at all
  dev_null,
  dev_full,   // every write fails with ENOSPC
  directory,  // opened on a directory: reads fail with EISDIR
};

struct Streams {
  Stream in = Stream::captured;
  Stream out = Stream::captured;
};

struct Result {
  std::string out, err;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  long max_rss_kb = 0;  // the child's peak resident memory
};

Result run(const std::string& program, const std::vector<std::string>& args,
           std::string_view input = {}, Streams streams = {});

std::string read_file(const std::string& path);

// An environment variable, or a fallback compiled in by the build.
std::string setting(const char* name, const char* fallback);

}  // namespace testing_support
