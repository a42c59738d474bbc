#include "program.h"

#include <cstdio>

namespace program {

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

int Program::version() const {
  std::printf("%s %s\n", name_.c_str(), PROGRAM_VERSION);
  return std::fflush(stdout) == 0 ? exit_ok : exit_refused;
}

}  // namespace program
