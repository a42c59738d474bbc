// The one file reader of the tools: a file read whole, up to a limit,
// refused rather than waited on when it is not a file, each failure one line
// that names the path and the system's reason.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program/result.h"

namespace program {

// Whether a pipe may stand where a file is read: a FIFO, a socket, a
// terminal, and standard input as "-".
enum class Pipes { refused, allowed };

// A file opened to be read whole.  A directory, FIFO, device or socket is
// refused as soon as it is opened, without waiting on it, unless pipes are
// allowed (then a FIFO's open waits for its writer, as a read of a pipe does).
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path, Pipes pipes = Pipes::refused);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  const struct stat& status() const { return status_; }
  // Everything to the end, or why not: a file longer than limit bytes is
  // refused, not cut.  What was read is wiped when a read is given up, as
  // it may be a key.
  Result<std::string> read_all(std::size_t limit);
  Result<std::vector<std::uint8_t>> read_all_bytes(std::size_t limit);

 private:
  InputFile(int fd, std::string name, bool owned, const struct stat& status)
      : fd_(fd), name_(std::move(name)), owned_(owned), status_(status) {}
  int fd_;
  std::string name_;  // the path, or "standard input"
  bool owned_;        // closed by us (not standard input)
  struct stat status_;
};

// Reads a whole file, up to limit bytes (InputFile::open, then read_all).
Result<std::string> read_file(const std::string& path, std::size_t limit, Pipes pipes = Pipes::refused);
Result<std::vector<std::uint8_t>> read_bytes(const std::string& path, std::size_t limit, Pipes pipes = Pipes::refused);

}  // namespace program
