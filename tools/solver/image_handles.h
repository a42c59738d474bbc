// The image reader's own: what an Image holds of libelf and libdw, shared by
// the files that read the image (elf_image.cpp) and ask libdw about it
// (register_rules.cpp).
#pragma once

#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <span>
#include <vector>

#include "solver/elf_headers.h"
#include "solver/elf_image.h"

namespace solver {

struct Image::Handles {
  std::vector<std::uint8_t> owned;      // the bytes, unless they are read where the caller keeps them
  std::span<const std::uint8_t> bytes;  // the one or the other
  Elf* elf = nullptr;
  // Read through the program headers: the copy libdw reads, and its ELF.
  std::vector<std::uint8_t> normalized;
  Elf* normalized_elf = nullptr;
  Dwarf_CFI* cfi = nullptr;
  std::vector<reading::CodeRegion> code;  // in the order of the headers they come from
  HeadersUsed headers_used = HeadersUsed::sections;
  ~Handles() {
    if (cfi) dwarf_cfi_end(cfi);
    if (normalized_elf) elf_end(normalized_elf);
    if (elf) elf_end(elf);
  }
};

}  // namespace solver
