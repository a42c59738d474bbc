// Reading and writing the files variants takes and makes, each failure
// said in one line that names the path and the system's reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace variants {

struct Error {
  std::string why;
};
template <typename T>
using Result = std::variant<T, Error>;

// Reads a whole regular file, up to limit bytes; a directory, FIFO or
// device is refused, not read.  With pipes allowed, a pipe (standard input
// among them, as "-") is read to its end too.
Result<std::string> read_file(const std::string& path, std::size_t limit, bool pipes_allowed = false);

// Writes a file that must not exist yet, with exactly this mode.  Empty on
// success, otherwise "PATH: reason".
std::string write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

// Writes a file through a temporary file in its folder, renamed over it
// last, with exactly this mode.  Empty on success, otherwise "PATH: reason".
std::string replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace variants
