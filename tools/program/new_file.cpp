#include "program/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program/path_error.h"
#include "program/write_all.h"

namespace program {

Result<Done> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode, Flush flush) {
  return write_new_file(path, std::span<const std::span<const std::uint8_t>>(&bytes, 1), mode, flush);
}

Result<Done> write_new_file(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
                            Flush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return path_error(path, errno);
  Result<Done> filled = fill_and_close(fd, path, pieces, mode, flush);
  if (!filled) unlink(path.c_str());
  return filled;
}

Result<Done> fill_and_close(int fd, const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                            mode_t mode, Flush flush) {
  std::string why;
  if (Result<Done> written = write_all(fd, pieces); !written)
    why = written.error().message;
  else if (fchmod(fd, mode) != 0)
    why = std::strerror(errno);
  else if (flush == Flush::to_disk && fsync(fd) != 0)
    why = std::strerror(errno);
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) return Error{path + ": " + why};
  return Done{};
}

}  // namespace program
