#include "call_frames.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>

namespace frames {

// Our encodings must agree with the ones elfutils reads.
static_assert(dwarf::DW_CFA_val_expression == ::DW_CFA_val_expression);
static_assert(dwarf::DW_CFA_val_offset == ::DW_CFA_val_offset);
static_assert(dwarf::DW_CFA_val_offset_sf == ::DW_CFA_val_offset_sf);
static_assert(dwarf::DW_OP_constu == ::DW_OP_constu);
static_assert(dwarf::DW_OP_plus == ::DW_OP_plus);
static_assert(dwarf::DW_OP_xor == ::DW_OP_xor);
static_assert(dwarf::DW_OP_nop == ::DW_OP_nop);
static_assert(dwarf::DW_OP_breg0 == ::DW_OP_breg0 && dwarf::DW_OP_breg31 == ::DW_OP_breg31);

struct Image::Handles {
  std::vector<std::uint8_t> bytes;
  Elf* elf = nullptr;
  Dwarf_CFI* cfi = nullptr;
  ~Handles() {
    if (cfi) dwarf_cfi_end(cfi);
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

}  // namespace

std::variant<Image, std::string> Image::parse(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return std::string("not an ELF file");
  if (bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB)
    return std::string("not a 64-bit little-endian ELF file");
  if (bytes.size() < sizeof(Elf64_Ehdr)) return std::string("truncated: shorter than an ELF header");
  elf_version(EV_CURRENT);

  Image image;
  image.handles_ = std::make_unique<Handles>();
  Handles& h = *image.handles_;
  h.bytes = std::move(bytes);
  h.elf = elf_memory(reinterpret_cast<char*>(h.bytes.data()), h.bytes.size());
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) return "unreadable ELF: " + elf_reason();
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(h.elf, &ehdr)) return "truncated or corrupt ELF header: " + elf_reason();
  if (ehdr.e_machine != EM_X86_64) return std::string("not an x86-64 executable");
  std::uint64_t size = h.bytes.size();
  auto past_end = [size](std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    return offset > size || (entry != 0 && count > (size - offset) / entry);
  };
  if (past_end(ehdr.e_shoff, ehdr.e_shnum, ehdr.e_shentsize) ||
      past_end(ehdr.e_phoff, ehdr.e_phnum, ehdr.e_phentsize))
    return std::string("truncated: its headers lie past the end of the file");

  std::size_t names;
  if (elf_getshdrstrndx(h.elf, &names) != 0) return "no readable section headers: " + elf_reason();
  Elf_Scn* eh_frame = nullptr;
  GElf_Shdr eh_frame_header{};
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(h.elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) return "corrupt section header: " + elf_reason();
    if (shdr.sh_type != SHT_NOBITS && (shdr.sh_offset > h.bytes.size() ||
                                       shdr.sh_size > h.bytes.size() - shdr.sh_offset))
      return std::string("truncated: a section lies past the end of the file");
    const char* name = elf_strptr(h.elf, names, shdr.sh_name);
    if (name && std::strcmp(name, ".eh_frame") == 0) {
      eh_frame = scn;
      eh_frame_header = shdr;
    }
  }
  if (!eh_frame) return std::string("no .eh_frame section: the file carries no call-frame information");
  Elf_Data* data = elf_getdata(eh_frame, nullptr);
  if (!data || !data->d_buf) return "unreadable .eh_frame: " + elf_reason();

  h.cfi = dwarf_getcfi_elf(h.elf);
  if (!h.cfi) return std::string("unreadable call-frame information: ") + dwarf_errmsg(-1);

  // Walk the section's CIEs and FDEs, turning each FDE into the range it covers.
  std::map<Dwarf_Off, CieFacts> cies;
  const auto* section = static_cast<const std::uint8_t*>(data->d_buf);
  image.entries_.reserve(data->d_size / 32);  // about the size of a typical FDE
  for (Dwarf_Off offset = 0;;) {
    Dwarf_Off next;
    Dwarf_CFI_Entry entry;
    int status = dwarf_next_cfi(ehdr.e_ident, data, true, offset, &next, &entry);
    if (status > 0) break;
    if (status < 0) return std::string("corrupt .eh_frame: ") + dwarf_errmsg(-1);
    if (next <= offset) return std::string("corrupt .eh_frame: an entry of no length");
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
        std::uint64_t field = eh_frame_header.sh_addr + (p - section);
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
            covered.instructions_offset = eh_frame_header.sh_offset + (p - section);
            covered.instructions_size = static_cast<std::uint64_t>(entry.fde.end - p);
          }
          image.entries_.push_back(covered);
        }
      }
    }
    offset = next;
  }
  return image;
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
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(handles_->elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_PROGBITS || !(shdr.sh_flags & SHF_EXECINSTR))
      continue;
    // Sections were checked against the file's size when it was parsed.
    if (shdr.sh_size < call_size) continue;
    const std::uint8_t* code = handles_->bytes.data() + shdr.sh_offset;
    const std::uint8_t* last = code + shdr.sh_size - call_size;
    for (const std::uint8_t* p = code; p <= last; ++p) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, call_rel32, last - p + 1));
      if (!p) break;
      std::int32_t displacement;
      std::memcpy(&displacement, p + 1, sizeof displacement);
      std::uint64_t address = shdr.sh_addr + (p - code);
      if (address + call_size + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement)) == target)
        calls.push_back(address);
    }
  }
  return calls;
}

std::optional<std::span<const std::uint8_t>> Image::code(Range range) const {
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(handles_->elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_PROGBITS || !(shdr.sh_flags & SHF_EXECINSTR))
      continue;
    if (range.end < range.start || range.start < shdr.sh_addr || range.end - shdr.sh_addr > shdr.sh_size)
      continue;
    std::uint64_t offset = shdr.sh_offset + (range.start - shdr.sh_addr);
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

std::span<const std::uint8_t> Image::bytes() const { return handles_->bytes; }

std::optional<std::uint64_t> Image::symbol(std::string_view name) const {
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

std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  // Larger than any checker, small enough to read whole.
  constexpr std::size_t size_limit = 256 << 20;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::string(std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  // Read straight into the vector, sized from the file's size and grown as
  // needed: the size may change while it is read, and a pipe has none.
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
      static_cast<std::uint64_t>(status.st_size) < size_limit)
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > size_limit) {
        std::fclose(file);
        return std::string("too large to be a checker");
      }
      bytes.resize(std::max<std::size_t>(bytes.size() * 2, 1 << 20));
    }
    std::size_t got = std::fread(bytes.data() + used, 1, bytes.size() - used, file);
    used += got;
    if (got == 0) break;
  }
  bytes.resize(used);
  bool failed = std::ferror(file);
  int error = errno;
  std::fclose(file);
  if (failed) return std::string(std::strerror(error));
  return bytes;
}

}  // namespace frames
