// The image reader's own: the ELF headers, and where .eh_frame and the code
// lie as the section headers or, without them, the program headers say.
#pragma once

#include <gelf.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "program/result.h"
#include "solver/eh_frame.h"

namespace solver::reading {

// Code the loader maps from the file: `size` bytes at `offset`, loaded at `address`.
struct CodeRegion {
  std::uint64_t address = 0, offset = 0, size = 0;
};

// What the reader needs from a file, found through its section headers or
// through its program headers.
struct Layout {
  FrameBytes frames;
  std::vector<CodeRegion> code;
};

// What libelf last said went wrong.
std::string elf_reason();

// Whether `count` entries of `entry` bytes from `offset` run past the end
// of a file of `file_size` bytes.
bool runs_past(std::uint64_t file_size, std::uint64_t offset, std::uint64_t count, std::uint64_t entry);

// The part of a loadable segment the loader maps from the file.
struct Segment {
  std::uint64_t address = 0, offset = 0, size = 0;
  bool executable = false;
  bool holds(std::uint64_t start, std::uint64_t count) const {
    return start >= address && start - address <= size && count <= size - (start - address);
  }
  std::uint64_t offset_of(std::uint64_t address_in) const { return offset + (address_in - address); }
};

struct ProgramHeaders {
  std::vector<Segment> loads;
  // The first PT_GNU_EH_FRAME, the one the unwinder and libdw take.
  std::optional<Elf64_Phdr> eh_frame_hdr;
  std::size_t eh_frame_hdr_index = 0;

  // The first loadable segment holding a range of addresses.
  const Segment* load_holding(std::uint64_t start, std::uint64_t count) const {
    for (const Segment& load : loads)
      if (load.holds(start, count)) return &load;
    return nullptr;
  }
};

// The program headers, already checked to lie in the file; none when their
// entries are not of the one size the loader reads or no segment is loaded.
std::optional<ProgramHeaders> read_program_headers(std::span<const std::uint8_t> bytes, const Elf64_Ehdr& ehdr);

// .eh_frame and the code through the section headers, when they are there,
// readable and agree with the program headers.
program::Result<Layout> through_section_headers(Elf* elf, std::span<const std::uint8_t> bytes,
                                                const std::optional<ProgramHeaders>& program);

// .eh_frame and the code through the program headers alone, as the loader
// and the unwinder find them: PT_GNU_EH_FRAME's pointer gives .eh_frame's
// address, the PT_LOAD segments give file offsets, and the executable ones
// are the code.  Without section headers .eh_frame's size is not known: it
// runs to the end of its segment or to its zero terminator.
//
// libdw reads the same way when a file has no section headers, so it is
// handed `copy`: the file up to the end of .eh_frame's segment, with the
// section headers dropped and PT_GNU_EH_FRAME's file offset set from the
// loaded segments (the unwinder uses only its address).
program::Result<Layout> through_program_headers(std::span<const std::uint8_t> bytes, const ProgramHeaders& program,
                                                std::vector<std::uint8_t>& copy);

}  // namespace solver::reading
