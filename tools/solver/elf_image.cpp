// An Image made from a file's bytes: the headers it is read through, its
// entries, its code and its symbols.  What each part of the file says is read
// in elf_headers.cpp, eh_frame.cpp and eh_frame_hdr.cpp; the rules libdw
// gives, in register_rules.cpp.
#include "solver/elf_image.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <cstring>

#include "solver/eh_frame.h"
#include "solver/elf_headers.h"
#include "solver/image_handles.h"

namespace solver {

using program::Error;
using program::Result;
using namespace reading;

Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Result<Image> Image::parse(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_unique<Handles>();
  owned->owned = std::move(bytes);
  owned->bytes = owned->owned;
  return parse_into(std::move(owned));
}

Result<Image> Image::parse_in_place(std::span<const std::uint8_t> bytes) {
  auto handles = std::make_unique<Handles>();
  handles->bytes = bytes;
  return parse_into(std::move(handles));
}

Result<Image> Image::parse_into(std::unique_ptr<Handles> handles) {
  const std::span<const std::uint8_t> bytes = handles->bytes;
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return Error{"not an ELF file"};
  if (bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB)
    return Error{"not a 64-bit little-endian ELF file"};
  if (bytes.size() < sizeof(Elf64_Ehdr)) return Error{"truncated: shorter than an ELF header"};
  elf_version(EV_CURRENT);

  Image image;
  image.handles_ = std::move(handles);
  Handles& h = *image.handles_;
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
  // libelf takes a writable image but only reads it: the image is never changed here.
  h.elf = elf_memory(const_cast<char*>(reinterpret_cast<const char*>(h.bytes.data())), h.bytes.size());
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
    if (range.end < range.start || range.start < region.address || range.end - region.address > region.size) continue;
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

}  // namespace solver
