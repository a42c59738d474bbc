// The image reader's own: the .eh_frame_hdr segment, which tells the loader
// and the unwinder where .eh_frame is.
#pragma once

#include <cstdint>
#include <span>

#include "program/result.h"
#include "solver/elf_headers.h"

namespace solver::reading {

// Where .eh_frame is loaded, as the .eh_frame_hdr segment says: its version,
// its three encodings, the pointer to .eh_frame, then the entry count and
// the search table, which must fit in the segment (libdw and the unwinder
// read it).
program::Result<std::uint64_t> eh_frame_address(std::span<const std::uint8_t> bytes, const ProgramHeaders& program);

}  // namespace solver::reading
