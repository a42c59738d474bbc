// Runs a program with given standard streams and collects what it wrote.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "program/child.h"

namespace support {

enum class Stream {
  captured,  // standard input from the given bytes; output collected
  closed,    // the descriptor is not open at all
  dev_null,
  dev_full,   // every write fails with ENOSPC
  directory,  // opened on a directory: reads fail with EISDIR
};

struct Streams {
  Stream in = Stream::captured;
  Stream out = Stream::captured;
};

// The run as the project's own child runner reports it: the exit status, or
// program::killed_by(signal) for a child a signal ended.
program::ChildRun run(const std::string& program, const std::vector<std::string>& args, std::string_view input = {},
                      Streams streams = {});

// What BODY says when it runs in a process of its own (forked from this
// one), for a test that changes what the process may do (limits, seccomp,
// closed descriptors); "no pipe" or "no process" when it cannot start.
std::string said_in_a_child(const std::function<std::string()>& body);

std::string read_file(const std::string& path);

// An environment variable, or a fallback compiled in by the build.
std::string setting(const char* name, const char* fallback);

}  // namespace support
