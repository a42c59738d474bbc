#include "elf_image.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>


namespace frames {

using program::Error;
using program::Result;

// Our encodings must agree with the ones elfutils reads.
static_assert(dwarf::DW_CFA_val_expression == ::DW_CFA_val_expression);
static_assert(dwarf::DW_CFA_val_offset == ::DW_CFA_val_offset);
static_assert(dwarf::DW_CFA_val_offset_sf == ::DW_CFA_val_offset_sf);
static_assert(dwarf::DW_OP_constu == ::DW_OP_constu);
static_assert(dwarf::DW_OP_plus == ::DW_OP_plus);
static_assert(dwarf::DW_OP_xor == ::DW_OP_xor);
static_assert(dwarf::DW_OP_nop == ::DW_OP_nop);
static_assert(dwarf::DW_OP_breg0 == ::DW_OP_breg0 && dwarf::DW_OP_breg31 == ::DW_OP_breg31);

// Code the loader maps from the file: `size` bytes at `offset`, loaded at `address`.
struct CodeRegion {
  std::uint64_t address = 0, offset = 0, size = 0;
};

struct Image::Handles {
  std::vector<std::uint8_t> bytes;
  Elf* elf = nullptr;
  // Read through the program headers: the copy libdw reads, and its ELF.
  std::vector<std::uint8_t> normalized;
  Elf* normalized_elf = nullptr;
  Dwarf_CFI* cfi = nullptr;
  std::vector<CodeRegion> code;  // in the order of the headers they come from
  HeadersUsed headers_used = HeadersUsed::sections;
  ~Handles() {
    if (cfi) dwarf_cfi_end(cfi);
    if (normalized_elf) elf_end(normalized_elf);
    if (elf) elf_end(elf);
  }
};

Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

namespace {

// Reads a pointer in one of the .eh_frame encodings; `field` is the address
// of the encoded value, for pc-relative ones.
std::optional<std::uint64_t> read_encoded(std::uint8_t encoding, const std::uint8_t*& p,
                                          const std::uint8_t* end, std::uint64_t field) {
  auto fixed = [&](std::size_t size, bool is_signed) -> std::optional<std::uint64_t> {
    if (static_cast<std::size_t>(end - p) < size) return std::nullopt;
    std::uint64_t value = 0;
    std::memcpy(&value, p, size);
    p += size;
    if (is_signed && size < 8 && (value >> (8 * size - 1)) & 1) value |= ~0ULL << (8 * size);
    return value;
  };
  std::optional<std::uint64_t> value;
  switch (encoding & 0x0f) {
    case DW_EH_PE_absptr: value = fixed(8, false); break;
    case DW_EH_PE_udata2: value = fixed(2, false); break;
    case DW_EH_PE_udata4: value = fixed(4, false); break;
    case DW_EH_PE_udata8: value = fixed(8, false); break;
    case DW_EH_PE_sdata2: value = fixed(2, true); break;
    case DW_EH_PE_sdata4: value = fixed(4, true); break;
    case DW_EH_PE_sdata8: value = fixed(8, true); break;
    case DW_EH_PE_uleb128: {
      std::size_t pos = 0;
      value = dwarf::read_uleb128(p, end - p, pos);
      p += pos;
      break;
    }
    default: return std::nullopt;
  }
  if (!value) return std::nullopt;
  switch (encoding & 0x70) {
    case DW_EH_PE_absptr: return value;
    case DW_EH_PE_pcrel: return *value + field;
    default: return std::nullopt;  // not used for code addresses in executables
  }
}

// The pointer encoding a CIE gives its FDEs' addresses, from its augmentation.
std::optional<std::uint8_t> fde_encoding(const Dwarf_CIE& cie) {
  const char* augmentation = cie.augmentation;
  if (!augmentation || augmentation[0] == '\0') return DW_EH_PE_absptr;
  if (augmentation[0] != 'z') return std::nullopt;
  const std::uint8_t* p = cie.augmentation_data;
  const std::uint8_t* end = p + cie.augmentation_data_size;
  std::uint8_t encoding = DW_EH_PE_absptr;
  for (const char* c = augmentation + 1; *c; ++c) {
    switch (*c) {
      case 'R':
        if (p >= end) return std::nullopt;
        encoding = *p++;
        break;
      case 'L':
        if (p >= end) return std::nullopt;
        ++p;
        break;
      case 'P': {
        if (p >= end) return std::nullopt;
        std::uint8_t personality = *p++;
        if (!read_encoded(personality & 0x0f, p, end, 0)) return std::nullopt;
        break;
      }
      case 'S':
      case 'B':
        break;
      default:
        return std::nullopt;
    }
  }
  return encoding;
}

std::string elf_reason() { return elf_errmsg(-1); }

// Whether call-frame instructions hold a byte that could be the opcode of a
// value rule.  Operands can hold such bytes too, so this over-counts, never
// under-counts.
bool holds_value_rule_opcode(const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p)
    if (dwarf::is_value_rule_opcode(*p)) return true;
  return false;
}

struct CieFacts {
  std::optional<std::uint8_t> fde_encoding;
  bool has_augmentation_data = false;
  bool may_give_value_rule = true;
};

// Where .eh_frame's bytes lie: `offset` and `size` in the buffer walked,
// `address` where it is loaded, `file_offset` where it is in the file.
struct FrameBytes {
  std::uint64_t offset = 0, size = 0, address = 0, file_offset = 0;
};

// What the reader needs from a file, found through its section headers or
// through its program headers.
struct Layout {
  FrameBytes frames;
  std::vector<CodeRegion> code;
};

// Walks the CIEs and FDEs of .eh_frame, turning each FDE into the range it
// covers.  The walk ends at the end of the bytes or at a zero terminator.
Result<std::vector<Entry>> entries_in(const unsigned char* e_ident,
                                                         const std::uint8_t* buffer,
                                                         const FrameBytes& frames) {
  const std::uint8_t* section = buffer + frames.offset;
  Elf_Data data{};
  data.d_buf = const_cast<std::uint8_t*>(section);
  data.d_size = frames.size;
  data.d_type = ELF_T_BYTE;
  std::map<Dwarf_Off, CieFacts> cies;
  std::vector<Entry> entries;
  // About the size of a typical FDE; read through the program headers the
  // bytes may run past .eh_frame, so no more than a large checker needs.
  entries.reserve(std::min<std::uint64_t>(frames.size / 32, 1 << 16));
  for (Dwarf_Off offset = 0;;) {
    Dwarf_Off next;
    Dwarf_CFI_Entry entry;
    int status = dwarf_next_cfi(e_ident, &data, true, offset, &next, &entry);
    if (status > 0) break;
    if (status < 0) return Error{std::string("corrupt .eh_frame: ") + dwarf_errmsg(-1)};
    if (next <= offset) return Error{"corrupt .eh_frame: an entry of no length"};
    if (dwarf_cfi_cie_p(&entry)) {
      const char* augmentation = entry.cie.augmentation;
      cies[offset] = {fde_encoding(entry.cie), augmentation && augmentation[0] == 'z',
                      holds_value_rule_opcode(entry.cie.initial_instructions,
                                              entry.cie.initial_instructions_end)};
    } else {
      auto cie = cies.find(entry.fde.CIE_pointer);
      if (cie != cies.end() && cie->second.fde_encoding) {
        std::uint8_t encoding = *cie->second.fde_encoding;
        const std::uint8_t* p = entry.fde.start;
        std::uint64_t field = frames.address + (p - section);
        auto start = read_encoded(encoding, p, entry.fde.end, field);
        auto length = read_encoded(encoding & 0x0f, p, entry.fde.end, 0);
        // The instructions follow the augmentation data; where that cannot
        // be skipped, look at every byte after the address range.
        bool skipped = !cie->second.has_augmentation_data;
        if (cie->second.has_augmentation_data) {
          std::size_t pos = 0;
          auto skip = dwarf::read_uleb128(p, entry.fde.end - p, pos);
          if (skip && *skip <= static_cast<std::uint64_t>(entry.fde.end - p) - pos) {
            p += pos + *skip;
            skipped = true;
          }
        }
        bool may_give_value_rule =
            cie->second.may_give_value_rule || holds_value_rule_opcode(p, entry.fde.end);
        if (start && length && *length > 0 && *start + *length > *start) {
          Entry covered{{*start, *start + *length},
                        static_cast<std::uint64_t>(entry.fde.end - entry.fde.start),
                        may_give_value_rule};
          if (skipped) {
            covered.instructions_offset = frames.file_offset + (p - section);
            covered.instructions_size = static_cast<std::uint64_t>(entry.fde.end - p);
          }
          entries.push_back(covered);
        }
      }
    }
    offset = next;
  }
  return entries;
}

// Whether `count` entries of `entry` bytes from `offset` run past the end
// of a file of `file_size` bytes.
bool runs_past(std::uint64_t file_size, std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
  return offset > file_size || (entry != 0 && count > (file_size - offset) / entry);
}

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
std::optional<ProgramHeaders> read_program_headers(std::span<const std::uint8_t> bytes,
                                                   const Elf64_Ehdr& ehdr) {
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

// How many bytes a fixed-size value of an .eh_frame encoding takes; 0 for
// any other (libdw's rule for the search table's entries).
std::size_t encoded_size(std::uint8_t encoding) {
  switch (encoding & 0x07) {
    case DW_EH_PE_absptr: return 8;
    case DW_EH_PE_udata2: return 2;
    case DW_EH_PE_udata4: return 4;
    case DW_EH_PE_udata8: return 8;
    default: return 0;
  }
}

// Reads a value of .eh_frame_hdr: absolute or relative to its own place,
// never through a pointer.
std::optional<std::uint64_t> read_header_value(std::uint8_t encoding, const std::uint8_t*& p,
                                               const std::uint8_t* end, std::uint64_t field) {
  if (encoding & DW_EH_PE_indirect) return std::nullopt;
  return read_encoded(encoding, p, end, field);
}

std::string with_encoding(const char* what, std::uint8_t encoding) {
  char text[128];
  std::snprintf(text, sizeof text, "%s (encoding 0x%02x)", what, encoding);
  return text;
}

// Where .eh_frame is loaded, as the .eh_frame_hdr segment says: its version,
// its three encodings, the pointer to .eh_frame, then the entry count and
// the search table, which must fit in the segment (libdw and the unwinder
// read it).
Result<std::uint64_t> eh_frame_address(std::span<const std::uint8_t> bytes,
                                                          const ProgramHeaders& program) {
  const Elf64_Phdr& hdr = *program.eh_frame_hdr;
  const Segment* load = program.load_holding(hdr.p_vaddr, hdr.p_filesz);
  if (!load) return Error{"the .eh_frame_hdr segment lies outside the loaded segments"};
  if (runs_past(bytes.size(), load->offset_of(hdr.p_vaddr), hdr.p_filesz, 1))
    return Error{"truncated: the .eh_frame_hdr segment lies past the end of the file"};
  const std::uint8_t* begin = bytes.data() + load->offset_of(hdr.p_vaddr);
  const std::uint8_t* end = begin + hdr.p_filesz;
  if (hdr.p_filesz < 4) return Error{"the .eh_frame_hdr segment is too short"};
  if (begin[0] != 1) return Error{"the .eh_frame_hdr has version " + std::to_string(begin[0]) + ", not 1"};
  const std::uint8_t pointer_encoding = begin[1], count_encoding = begin[2], table_encoding = begin[3];
  const std::uint8_t* p = begin + 4;
  auto field = [&] { return hdr.p_vaddr + (p - begin); };
  auto pointer = read_header_value(pointer_encoding, p, end, field());
  if (!pointer) return Error{with_encoding("the .eh_frame_hdr's pointer to .eh_frame is unreadable", pointer_encoding)};
  if (count_encoding == DW_EH_PE_omit) return *pointer;
  auto count = read_header_value(count_encoding, p, end, field());
  if (!count) return Error{with_encoding("the .eh_frame_hdr's entry count is unreadable", count_encoding)};
  // libdw searches no table of uleb128 entries, and neither does it read one.
  if (*count == 0 || table_encoding == DW_EH_PE_omit ||
      (table_encoding & ~DW_EH_PE_signed) == DW_EH_PE_uleb128)
    return *pointer;
  std::size_t entry_size = 2 * encoded_size(table_encoding);
  if (entry_size == 0) return Error{with_encoding("the .eh_frame_hdr's search table is unreadable", table_encoding)};
  if (*count > static_cast<std::uint64_t>(end - p) / entry_size)
    return Error{"the .eh_frame_hdr's search table runs past its segment"};
  return *pointer;
}

// Whether a section's bytes lie in the file where a loadable segment puts
// them, so that offsets read from it are where the loader takes the bytes.
bool agrees_with_segments(std::uint64_t address, std::uint64_t offset, std::uint64_t size,
                          const ProgramHeaders& program) {
  const Segment* load = program.load_holding(address, size);
  return load && load->offset_of(address) == offset;
}

// .eh_frame and the code through the section headers, when they are there,
// readable and agree with the program headers.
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
    if (shdr.sh_type != SHT_NOBITS && (shdr.sh_offset > bytes.size() ||
                                       shdr.sh_size > bytes.size() - shdr.sh_offset))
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
      agree = agree && (region.size == 0 ||
                        agrees_with_segments(region.address, region.offset, region.size, *program));
    if (program->eh_frame_hdr) {
      auto address = eh_frame_address(bytes, *program);
      if (address) agree = agree && *address == eh_frame->sh_addr;
    }
    if (!agree) return Error{"the section headers disagree with the program headers"};
  }
  return layout;
}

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
Result<Layout> through_program_headers(std::span<const std::uint8_t> bytes,
                                                          const ProgramHeaders& program,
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
  std::uint64_t end = std::max({layout.frames.offset + layout.frames.size, hdr_offset + hdr.p_filesz,
                                phdr_end, std::uint64_t(sizeof(Elf64_Ehdr))});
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

}  // namespace

Result<Image> Image::parse(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return Error{"not an ELF file"};
  if (bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB)
    return Error{"not a 64-bit little-endian ELF file"};
  if (bytes.size() < sizeof(Elf64_Ehdr)) return Error{"truncated: shorter than an ELF header"};
  elf_version(EV_CURRENT);

  Image image;
  image.handles_ = std::make_unique<Handles>();
  Handles& h = *image.handles_;
  h.bytes = std::move(bytes);
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, h.bytes.data(), sizeof ehdr);
  if (ehdr.e_machine != EM_X86_64) return Error{"not an x86-64 executable"};
  const std::uint64_t size = h.bytes.size();
  const std::string truncated_headers = "truncated: its headers lie past the end of the file";
  if (runs_past(size, ehdr.e_phoff, ehdr.e_phnum, ehdr.e_phentsize)) return Error{truncated_headers};
  // A section header table that starts in the file but runs past its end is
  // a file cut short.  One wholly outside it was moved away: the loader
  // needs none, so the program headers may still serve.
  const bool sections_outside = runs_past(size, ehdr.e_shoff, ehdr.e_shnum, ehdr.e_shentsize);
  if (sections_outside && ehdr.e_shoff < size) return Error{truncated_headers};
  h.elf = elf_memory(reinterpret_cast<char*>(h.bytes.data()), h.bytes.size());
  if (h.elf && elf_kind(h.elf) != ELF_K_ELF) {
    elf_end(h.elf);
    h.elf = nullptr;
  }
  const std::optional<ProgramHeaders> program = read_program_headers(h.bytes, ehdr);

  // Takes the call-frame information libdw reads from `elf` and the
  // entries and code a layout gives.
  auto adopt = [&](Elf* elf, const std::uint8_t* buffer, Layout layout) -> Result<program::Done> {
    Dwarf_CFI* cfi = dwarf_getcfi_elf(elf);
    if (!cfi) return Error{std::string("unreadable call-frame information: ") + dwarf_errmsg(-1)};
    auto entries = entries_in(ehdr.e_ident, buffer, layout.frames);
    if (!entries) {
      dwarf_cfi_end(cfi);
      return entries.error();
    }
    h.cfi = cfi;
    image.entries_ = *std::move(entries);
    h.code = std::move(layout.code);
    return program::Done{};
  };

  std::string through_sections = truncated_headers;
  if (!sections_outside) {
    auto layout = through_section_headers(h.elf, h.bytes, program);
    auto adopted = layout ? adopt(h.elf, h.bytes.data(), *std::move(layout)) : layout.error();
    if (adopted) return image;
    through_sections = adopted.error().message;
  }
  if (!program || !program->eh_frame_hdr) return Error{through_sections};

  auto layout = through_program_headers(h.bytes, *program, h.normalized);
  Result<program::Done> adopted = layout ? Result<program::Done>(program::Done{}) : layout.error();
  if (adopted) {
    h.normalized_elf = elf_memory(reinterpret_cast<char*>(h.normalized.data()), h.normalized.size());
    adopted = h.normalized_elf ? adopt(h.normalized_elf, h.normalized.data(), *std::move(layout))
                               : Error{"unreadable ELF: " + elf_reason()};
  }
  if (adopted) {
    h.headers_used = HeadersUsed::program_headers;
    return image;
  }
  const std::string& failure = adopted.error().message;
  if (failure == through_sections) return Error{through_sections};
  return Error{"section headers: " + through_sections + "; program headers: " + failure};
}

std::optional<Entry> Image::entry_at(std::uint64_t address) const {
  for (const Entry& entry : entries_)
    if (entry.contains(address)) return entry;
  return std::nullopt;
}

std::optional<RegisterRule> Image::rule_at(std::uint64_t address, int reg) const {
  return query(address, reg, true);
}

std::optional<RegisterRule> Image::query(std::uint64_t address, int reg, bool with_expression) const {
  Dwarf_Frame* frame = nullptr;
  if (dwarf_cfi_addrframe(handles_->cfi, address, &frame) != 0) return std::nullopt;
  std::unique_ptr<Dwarf_Frame, void (*)(void*)> owned(frame, std::free);
  RegisterRule rule{RuleKind::undefined, {}, {}};
  if (dwarf_frame_info(frame, &rule.row.start, &rule.row.end, nullptr) < 0) return std::nullopt;
  Dwarf_Op memory[3];
  Dwarf_Op* ops = nullptr;
  std::size_t count = 0;
  if (dwarf_frame_register(frame, reg, memory, &ops, &count) != 0) return std::nullopt;
  if (count == 0) {
    rule.kind = ops ? RuleKind::undefined : RuleKind::same_value;
    return rule;
  }
  // libdw hands back a location description: it pushes the CFA first and,
  // for a value rule, ends with DW_OP_stack_value.  Keep what is between.
  std::size_t first = 0, last = count;
  if (ops[last - 1].atom == DW_OP_stack_value) {
    rule.kind = RuleKind::value;
    --last;
  } else {
    rule.kind = RuleKind::location;
  }
  if (first < last && ops[first].atom == DW_OP_call_frame_cfa) ++first;
  if (!with_expression) return rule;
  for (std::size_t i = first; i < last; ++i) {
    if (ops[i].atom > 0xff || ops[i].number2 != 0) rule.expression_ok = false;
    rule.expression.push_back({static_cast<std::uint8_t>(ops[i].atom), ops[i].number});
  }
  return rule;
}

std::vector<RegisterRule> Image::rules_in(const Entry& entry, int reg, bool* complete,
                                          std::uint64_t* budget) const {
  std::vector<RegisterRule> rules;
  const std::uint64_t cost = entry.instruction_bytes + 1;
  for (std::uint64_t address = entry.start; address < entry.end && rules.size() < max_rows;) {
    if (budget) {
      if (*budget < cost) break;
      *budget -= cost;
    }
    auto rule = query(address, reg, false);
    // Rows cover an entry without gaps; one that does not is corrupt.
    if (!rule || rule->row.end <= address) break;
    address = rule->row.end;
    rules.push_back(std::move(*rule));
  }
  if (complete) *complete = !rules.empty() && rules.back().row.end >= entry.end;
  return rules;
}

std::vector<std::uint64_t> Image::direct_calls_to(std::uint64_t target) const {
  constexpr std::uint8_t call_rel32 = 0xe8;
  constexpr std::size_t call_size = 5;
  std::vector<std::uint64_t> calls;
  for (const CodeRegion& region : handles_->code) {
    // Regions were checked against the file's size when it was parsed.
    if (region.size < call_size) continue;
    const std::uint8_t* code = handles_->bytes.data() + region.offset;
    const std::uint8_t* last = code + region.size - call_size;
    for (const std::uint8_t* p = code; p <= last; ++p) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, call_rel32, last - p + 1));
      if (!p) break;
      std::int32_t displacement;
      std::memcpy(&displacement, p + 1, sizeof displacement);
      std::uint64_t address = region.address + (p - code);
      if (address + call_size + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement)) == target)
        calls.push_back(address);
    }
  }
  return calls;
}

std::optional<std::span<const std::uint8_t>> Image::code(Range range) const {
  for (const CodeRegion& region : handles_->code) {
    if (range.end < range.start || range.start < region.address || range.end - region.address > region.size)
      continue;
    std::uint64_t offset = region.offset + (range.start - region.address);
    std::uint64_t size = range.end - range.start;
    if (offset > handles_->bytes.size() || size > handles_->bytes.size() - offset) return std::nullopt;
    return std::span<const std::uint8_t>(handles_->bytes.data() + offset, size);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Image::file_offset(Range range) const {
  auto span = code(range);
  if (!span) return std::nullopt;
  return static_cast<std::uint64_t>(span->data() - handles_->bytes.data());
}

Image::HeadersUsed Image::headers_used() const { return handles_->headers_used; }

std::span<const std::uint8_t> Image::bytes() const { return handles_->bytes; }

std::optional<std::uint64_t> Image::symbol(std::string_view name) const {
  if (!handles_->elf) return std::nullopt;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(handles_->elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    for (std::size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      const char* symbol_name = elf_strptr(handles_->elf, shdr.sh_link, sym.st_name);
      if (symbol_name && name == symbol_name) return sym.st_value;
    }
  }
  return std::nullopt;
}

}  // namespace frames
