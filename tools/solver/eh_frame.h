// The image reader's own: .eh_frame's pointer encodings and the walk over
// its CIEs and FDEs.  Everything here takes the file as untrusted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "program/result.h"
#include "solver/elf_image.h"

namespace solver::reading {

// Reads a pointer in one of the .eh_frame encodings; `field` is the address
// of the encoded value, for pc-relative ones.
std::optional<std::uint64_t> read_encoded(std::uint8_t encoding, const std::uint8_t*& p, const std::uint8_t* end,
                                          std::uint64_t field);

// How many bytes a fixed-size value of an .eh_frame encoding takes; 0 for
// any other (libdw's rule for the search table's entries).
std::size_t encoded_size(std::uint8_t encoding);

// Where .eh_frame's bytes lie: `offset` and `size` in the buffer walked,
// `address` where it is loaded, `file_offset` where it is in the file.
struct FrameBytes {
  std::uint64_t offset = 0, size = 0, address = 0, file_offset = 0;
};

// Walks the CIEs and FDEs of .eh_frame, turning each FDE into the range it
// covers.  The walk ends at the end of the bytes or at a zero terminator.
program::Result<std::vector<Entry>> entries_in(const unsigned char* e_ident, const std::uint8_t* buffer,
                                               const FrameBytes& frames);

}  // namespace solver::reading
