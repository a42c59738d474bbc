// Where a copy of a file differs from it, said by the parts of an ELF file
// a person knows: its headers, its sections by name, bytes after its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace variants::trace {

// A stretch of the original left out of the comparison (one the caller
// compares and names itself, such as a stamped constant).
struct Stretch {
  std::size_t offset = 0, size = 0;
};

// Each difference of `copy` from `original` outside `skipped`, one phrase
// each ("1 byte differs in .text", "16 bytes follow the end of the team's
// file", "it has no section .comment"); none when they are the same there.
// A copy of the same layout is compared byte by byte; one laid out again
// (sections added, dropped or resized) section by section, by name.  The
// copy is untrusted: its headers are read only where they lie in it.
std::vector<std::string> file_differences(std::span<const std::uint8_t> original, std::span<const std::uint8_t> copy,
                                          const std::vector<Stretch>& skipped);

}  // namespace variants::trace
