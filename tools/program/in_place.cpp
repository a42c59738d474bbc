#include "program/in_place.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program/path_error.h"
#include "program/program.h"
#include "program/write_all.h"

namespace program {
namespace {

// Opens what an output written in place names, waiting for a FIFO's reader
// unless the run is stopped meanwhile.  The open never blocks: a FIFO with
// no reader is tried again every 20 ms, so that a stop noted at any moment,
// even just before an open, ends the wait.
Result<int> open_in_place(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat status;
      // Kept without blocking: write_all waits on a full one in steps that
      // a stop can end.
      if (fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return fd;
      close(fd);
      return Error{path + ": changed while it was written"};
    }
    const int error = errno;
    struct stat status;
    const bool no_reader = error == ENXIO && stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    if (!no_reader && error != EINTR) return path_error(path, error);
    if (stop_signal()) return stopped_before_renames();
    poll(nullptr, 0, 20);
  }
}

}  // namespace

Error stopped_before_renames() {
  return Error{std::string("stopped by ") + strsignal(stop_signal()) + "; no file was replaced"};
}

Result<Done> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto fd = open_in_place(path);
  if (!fd) return fd.error();
  std::string why;
  if (auto written = write_all(*fd, bytes); !written) why = written.error().message;
  if (close(*fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) return stop_signal() ? stopped_before_renames() : Error{path + ": " + why};
  return Done{};
}

}  // namespace program
