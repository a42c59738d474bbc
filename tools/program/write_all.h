// Every byte written to a descriptor, whatever stands behind it: a file, a
// pipe, or a FIFO or device opened without blocking, whose full buffer is
// waited on in steps that a stop signal ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "program/result.h"

namespace program {

// Writes every byte, again after an interruption or a short write; a stop
// signal noted (program.h) ends it before its next writev, so that one stop
// ends a wait on a pipe whose reader never reads.  On failure the system's
// reason (EINTR's for a stop).
Result<Done> write_all(int fd, std::span<const std::uint8_t> bytes);

// The same for pieces written one after another, by as few writev calls as they allow.
Result<Done> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces);

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace program
