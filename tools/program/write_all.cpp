#include "program/write_all.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "program/program.h"

namespace program {

Result<Done> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
}

Result<Done> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  // writev takes at most IOV_MAX pieces at a time, and may write part of them.
  std::vector<iovec> left;
  for (std::span<const std::uint8_t> piece : pieces)
    if (!piece.empty()) left.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  for (std::size_t first = 0; first < left.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    // A stop ends the write before each writev: after an interruption, or
    // after a short write, whose next writev would wait again on a reader
    // that never reads.
    if (stop_signal()) return Error{std::strerror(EINTR)};
    ssize_t n = writev(fd, left.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    // An output opened without blocking (a FIFO or device, open_in_place):
    // a full one is waited on 20 ms at a time, so that a stop noted at any
    // moment, even just before a writev, ends the wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, 20);
      continue;
    }
    if (n <= 0) return Error{std::strerror(n == 0 ? EIO : errno)};
    for (auto done = static_cast<std::size_t>(n); done > 0;) {
      iovec& piece = left[first];
      const std::size_t taken = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      done -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return Done{};
}

}  // namespace program
