#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace variants {
namespace {

std::string reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes, sets the mode whatever the umask, closes; errno says why not.
bool fill(int fd, std::span<const std::uint8_t> bytes, mode_t mode) {
  bool ok = write_all(fd, bytes) && fchmod(fd, mode) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) return false;
  errno = error;
  return ok;
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t limit, bool pipes_allowed) {
  bool standard_input = pipes_allowed && path == "-";
  // Without pipes a FIFO is opened without waiting for a writer, so that it
  // is refused at once; with them the open waits, as a read of a pipe does:
  // a FIFO opened before its writer would otherwise read as empty.
  int open_flags = O_RDONLY | O_CLOEXEC | (pipes_allowed ? 0 : O_NONBLOCK);
  int fd = standard_input ? STDIN_FILENO : open(path.c_str(), open_flags);
  std::string name = standard_input ? "standard input" : path;
  if (fd < 0) return Error{reason(name, errno)};
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    if (!standard_input) close(fd);
    return Error{reason(name, error)};
  }
  bool readable = S_ISREG(status.st_mode) || (pipes_allowed && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode)));
  if (!readable) {
    if (!standard_input) close(fd);
    return Error{name + ": " + kind_of(status.st_mode) + ", not a file"};
  }
  if (!standard_input && !pipes_allowed) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= limit)
    data.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (!standard_input) close(fd);
      return Error{reason(name, error)};
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      if (!standard_input) close(fd);
      return Error{name + ": longer than " + std::to_string(limit) + " bytes"};
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (!standard_input) close(fd);
  return data;
}

std::string write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return reason(path, errno);
  if (!fill(fd, bytes, mode)) {
    int error = errno;
    unlink(path.c_str());
    return reason(path, error);
  }
  return {};
}

std::string replace_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return reason(folder.string(), errno);
  if (!S_ISDIR(status.st_mode)) return folder.string() + ": not a directory";
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return path + ": a directory";
  std::string temporary = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return reason(folder.string(), errno);
  if (!fill(fd, bytes, mode) || rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return reason(path, error);
  }
  return {};
}

}  // namespace variants
