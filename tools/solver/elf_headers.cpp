#include "solver/elf_headers.h"

#include <algorithm>
#include <cstring>

#include "solver/eh_frame_hdr.h"

namespace solver::reading {

using program::Error;
using program::Result;
namespace {

// Whether a section's bytes lie in the file where a loadable segment puts
// them, so that offsets read from it are where the loader takes the bytes.
bool agrees_with_segments(std::uint64_t address, std::uint64_t offset, std::uint64_t size,
                          const ProgramHeaders& program) {
  const Segment* load = program.load_holding(address, size);
  return load && load->offset_of(address) == offset;
}

}  // namespace

std::string elf_reason() { return elf_errmsg(-1); }

bool runs_past(std::uint64_t file_size, std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
  return offset > file_size || (entry != 0 && count > (file_size - offset) / entry);
}

std::optional<ProgramHeaders> read_program_headers(std::span<const std::uint8_t> bytes, const Elf64_Ehdr& ehdr) {
  if (ehdr.e_phnum != 0 && ehdr.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
  ProgramHeaders program;
  for (std::size_t i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    std::memcpy(&phdr, bytes.data() + ehdr.e_phoff + i * sizeof phdr, sizeof phdr);
    if (phdr.p_type == PT_LOAD)
      program.loads.push_back({phdr.p_vaddr, phdr.p_offset, phdr.p_filesz, (phdr.p_flags & PF_X) != 0});
    if (phdr.p_type == PT_GNU_EH_FRAME && !program.eh_frame_hdr) {
      program.eh_frame_hdr = phdr;
      program.eh_frame_hdr_index = i;
    }
  }
  if (program.loads.empty()) return std::nullopt;  // nothing a loader would map
  return program;
}

Result<Layout> through_section_headers(Elf* elf, std::span<const std::uint8_t> bytes,
                                       const std::optional<ProgramHeaders>& program) {
  if (!elf) return Error{"unreadable ELF: " + elf_reason()};
  std::size_t names;
  if (elf_getshdrstrndx(elf, &names) != 0) return Error{"no readable section headers: " + elf_reason()};
  std::optional<GElf_Shdr> eh_frame;
  Layout layout;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) return Error{"corrupt section header: " + elf_reason()};
    if (shdr.sh_type != SHT_NOBITS && (shdr.sh_offset > bytes.size() || shdr.sh_size > bytes.size() - shdr.sh_offset))
      return Error{"truncated: a section lies past the end of the file"};
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name && std::strcmp(name, ".eh_frame") == 0) eh_frame = shdr;
    if (shdr.sh_type == SHT_PROGBITS && (shdr.sh_flags & SHF_EXECINSTR))
      layout.code.push_back({shdr.sh_addr, shdr.sh_offset, shdr.sh_size});
  }
  if (!eh_frame) return Error{"no .eh_frame section"};
  if (eh_frame->sh_type == SHT_NOBITS) return Error{"unreadable .eh_frame: it has no bytes in the file"};
  layout.frames = {eh_frame->sh_offset, eh_frame->sh_size, eh_frame->sh_addr, eh_frame->sh_offset};

  // Sections the loader never reads may have been altered while the program
  // still runs; then the program headers tell where the bytes really are.
  if (program) {
    bool agree = agrees_with_segments(eh_frame->sh_addr, eh_frame->sh_offset, eh_frame->sh_size, *program);
    for (const CodeRegion& region : layout.code)
      agree = agree && (region.size == 0 || agrees_with_segments(region.address, region.offset, region.size, *program));
    if (program->eh_frame_hdr) {
      auto address = eh_frame_address(bytes, *program);
      if (address) agree = agree && *address == eh_frame->sh_addr;
    }
    if (!agree) return Error{"the section headers disagree with the program headers"};
  }
  return layout;
}

Result<Layout> through_program_headers(std::span<const std::uint8_t> bytes, const ProgramHeaders& program,
                                       std::vector<std::uint8_t>& copy) {
  for (const Segment& load : program.loads)
    if (runs_past(bytes.size(), load.offset, load.size, 1))
      return Error{"truncated: a loaded segment lies past the end of the file"};
  auto address = eh_frame_address(bytes, program);
  if (!address) return address.error();
  const std::uint64_t eh_frame = *address;
  const Segment* load = program.load_holding(eh_frame, 1);
  if (!load) return Error{"the .eh_frame_hdr points outside the loaded segments"};

  const Elf64_Phdr& hdr = *program.eh_frame_hdr;
  // eh_frame_address found the header in a loaded segment.
  const std::uint64_t hdr_offset = program.load_holding(hdr.p_vaddr, hdr.p_filesz)->offset_of(hdr.p_vaddr);
  Layout layout;
  layout.frames.address = eh_frame;
  layout.frames.file_offset = layout.frames.offset = load->offset_of(eh_frame);
  layout.frames.size = load->offset + load->size - layout.frames.offset;
  // libdw finds .eh_frame at the header's file offset plus the distance
  // between their addresses.
  if (eh_frame - hdr.p_vaddr + hdr_offset != layout.frames.offset)
    return Error{".eh_frame and the .eh_frame_hdr lie in segments placed differently in the file"};
  for (const Segment& code : program.loads)
    if (code.executable && code.size > 0) layout.code.push_back({code.address, code.offset, code.size});

  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::uint64_t phdr_end = header.e_phoff + std::uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
  std::uint64_t end = std::max({layout.frames.offset + layout.frames.size, hdr_offset + hdr.p_filesz, phdr_end,
                                std::uint64_t(sizeof(Elf64_Ehdr))});
  copy.assign(bytes.begin(), bytes.begin() + end);
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = SHN_UNDEF;
  std::memcpy(copy.data(), &header, sizeof header);
  Elf64_Phdr moved = hdr;
  moved.p_offset = hdr_offset;
  std::memcpy(copy.data() + header.e_phoff + program.eh_frame_hdr_index * sizeof moved, &moved, sizeof moved);
  return layout;
}

}  // namespace solver::reading
