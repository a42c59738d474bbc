#include "program/input_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "program/path_error.h"

namespace program {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool readable(mode_t mode, Pipes pipes) {
  if (S_ISREG(mode)) return true;
  return pipes == Pipes::allowed && (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode));
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, Pipes pipes) {
  bool standard_input = pipes == Pipes::allowed && path == "-";
  std::string name = standard_input ? "standard input" : path;
  // Without pipes a FIFO is opened without waiting for a writer, so that it
  // is refused at once; with them the open waits, as a read of a pipe does:
  // a FIFO opened before its writer would otherwise read as empty.
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (pipes == Pipes::allowed ? 0 : O_NONBLOCK);
  int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), flags);
  struct stat status;
  if (fd < 0) {
    // A socket cannot be opened at all: say what it is rather than the system's ENXIO.
    int error = errno;
    if (stat(path.c_str(), &status) == 0 && !readable(status.st_mode, pipes))
      return Error{name + ": " + kind_of(status.st_mode) + ", not a file"};
    return path_error(name, error);
  }
  std::string why;
  if (fstat(fd, &status) != 0)
    why = std::strerror(errno);
  else if (!readable(status.st_mode, pipes))
    why = std::string(kind_of(status.st_mode)) + ", not a file";
  if (!why.empty()) {
    if (!standard_input) close(fd);
    return Error{name + ": " + why};
  }
  if (!standard_input && pipes == Pipes::refused) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return InputFile(fd, name, !standard_input, status);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), owned_(other.owned_), status_(other.status_) {
  other.owned_ = false;
}

InputFile::~InputFile() {
  if (owned_) close(fd_);
}

namespace {

// Reads what is left of fd into a Buffer (a string or a byte vector), up to
// limit bytes; what was read is wiped when it gives up, as a key may be in it.
template <typename Buffer>
Result<Buffer> read_whole(int fd, const std::string& name, const struct stat& status, std::size_t limit) {
  Buffer data;
  auto give_up = [&](Error why) {
    explicit_bzero(data.data(), data.size());
    return why;
  };
  auto too_long = [&] { return give_up(Error{name + ": longer than " + std::to_string(limit) + " bytes"}); };
  // Refused from its size, before a byte of it costs memory.
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > limit) return too_long();
  // Read straight into the buffer, sized from the file's size and grown as
  // needed: the size may change while it is read, and a pipe has none.
  std::size_t expected = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
  data.resize(std::min(expected, limit) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > limit) return too_long();
      Buffer larger(std::min(std::max<std::size_t>(2 * used, 1 << 16), limit + 1), '\0');
      std::memcpy(larger.data(), data.data(), used);
      explicit_bzero(data.data(), used);
      data.swap(larger);
    }
    ssize_t n = read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(path_error(name, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_long();
  data.resize(used);
  return data;
}

}  // namespace

Result<std::string> InputFile::read_all(std::size_t limit) {
  return read_whole<std::string>(fd_, name_, status_, limit);
}

Result<std::vector<std::uint8_t>> InputFile::read_all_bytes(std::size_t limit) {
  return read_whole<std::vector<std::uint8_t>>(fd_, name_, status_, limit);
}

Result<std::string> read_file(const std::string& path, std::size_t limit, Pipes pipes) {
  Result<InputFile> file = InputFile::open(path, pipes);
  if (!file) return file.error();
  return file->read_all(limit);
}

Result<std::vector<std::uint8_t>> read_bytes(const std::string& path, std::size_t limit, Pipes pipes) {
  Result<InputFile> file = InputFile::open(path, pipes);
  if (!file) return file.error();
  return file->read_all_bytes(limit);
}

}  // namespace program
