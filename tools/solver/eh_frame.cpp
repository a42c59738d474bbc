#include "solver/eh_frame.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "model/dwarf_encoding.h"

namespace solver::reading {

using program::Error;
using program::Result;

// Our encodings must agree with the ones elfutils reads.
static_assert(model::dwarf::DW_CFA_val_expression == ::DW_CFA_val_expression);
static_assert(model::dwarf::DW_CFA_val_offset == ::DW_CFA_val_offset);
static_assert(model::dwarf::DW_CFA_val_offset_sf == ::DW_CFA_val_offset_sf);
static_assert(model::dwarf::DW_OP_constu == ::DW_OP_constu);
static_assert(model::dwarf::DW_OP_plus == ::DW_OP_plus);
static_assert(model::dwarf::DW_OP_xor == ::DW_OP_xor);
static_assert(model::dwarf::DW_OP_nop == ::DW_OP_nop);
static_assert(model::dwarf::DW_OP_breg0 == ::DW_OP_breg0 && model::dwarf::DW_OP_breg31 == ::DW_OP_breg31);

namespace {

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
      case 'B': break;
      default: return std::nullopt;
    }
  }
  return encoding;
}

// Whether call-frame instructions hold a byte that could be the opcode of a
// value rule.  Operands can hold such bytes too, so this over-counts, never
// under-counts.
bool holds_value_rule_opcode(const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p)
    if (model::dwarf::is_value_rule_opcode(*p)) return true;
  return false;
}

// Larger than any register number of x86-64's DWARF numbering.  libdw grows
// its table of register rules to the largest number an instruction names,
// so one hostile number would cost it gigabytes: an entry naming a larger
// one is not handed to it.
constexpr std::uint64_t largest_register = 1023;

// The largest register number call-frame instructions name, as far as they
// decode; addresses of DW_CFA_set_loc are in `encoding`.
std::uint64_t largest_register_named(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t encoding) {
  std::uint64_t largest = 0;
  auto uleb = [&]() -> std::optional<std::uint64_t> {
    std::size_t pos = 0;
    auto value = model::dwarf::read_uleb128(p, end - p, pos);
    p += pos;
    return value;
  };
  auto skip_leb = [&]() {
    while (p < end && (*p & 0x80)) ++p;
    if (p >= end) return false;
    ++p;
    return true;
  };
  auto reg = [&]() {
    auto number = uleb();
    if (number) largest = std::max(largest, *number);
    return number.has_value();
  };
  auto skip = [&](std::size_t bytes) {
    if (static_cast<std::size_t>(end - p) < bytes) return false;
    p += bytes;
    return true;
  };
  auto block = [&]() {
    auto length = uleb();
    return length && skip(*length);
  };
  for (bool ok = true; ok && p < end;) {
    std::uint8_t op = *p++;
    switch (op & 0xc0) {
      case DW_CFA_advance_loc: continue;
      case DW_CFA_offset: largest = std::max<std::uint64_t>(largest, op & 0x3f), ok = skip_leb(); continue;
      case DW_CFA_restore: largest = std::max<std::uint64_t>(largest, op & 0x3f); continue;
    }
    switch (op) {
      case DW_CFA_nop:
      case DW_CFA_remember_state:
      case DW_CFA_restore_state:
      case DW_CFA_GNU_window_save: break;
      case DW_CFA_set_loc: ok = read_encoded(encoding, p, end, 0).has_value(); break;
      case DW_CFA_advance_loc1: ok = skip(1); break;
      case DW_CFA_advance_loc2: ok = skip(2); break;
      case DW_CFA_advance_loc4: ok = skip(4); break;
      case DW_CFA_restore_extended:
      case DW_CFA_undefined:
      case DW_CFA_same_value:
      case DW_CFA_def_cfa_register: ok = reg(); break;
      case DW_CFA_offset_extended:
      case DW_CFA_def_cfa:
      case DW_CFA_offset_extended_sf:
      case DW_CFA_def_cfa_sf:
      case DW_CFA_val_offset:
      case DW_CFA_val_offset_sf:
      case DW_CFA_GNU_negative_offset_extended: ok = reg() && skip_leb(); break;
      case DW_CFA_register: ok = reg() && reg(); break;
      case DW_CFA_def_cfa_offset:
      case DW_CFA_def_cfa_offset_sf:
      case DW_CFA_GNU_args_size: ok = skip_leb(); break;
      case DW_CFA_def_cfa_expression: ok = block(); break;
      case DW_CFA_expression:
      case DW_CFA_val_expression: ok = reg() && block(); break;
      default: ok = false;  // libdw refuses what follows an unknown opcode
    }
  }
  return largest;
}

struct CieFacts {
  std::optional<std::uint8_t> fde_encoding;
  bool has_augmentation_data = false;
  bool may_give_value_rule = true;
  std::uint64_t largest_register = 0;
};

}  // namespace

std::optional<std::uint64_t> read_encoded(std::uint8_t encoding, const std::uint8_t*& p, const std::uint8_t* end,
                                          std::uint64_t field) {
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
      value = model::dwarf::read_uleb128(p, end - p, pos);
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

std::size_t encoded_size(std::uint8_t encoding) {
  switch (encoding & 0x07) {
    case DW_EH_PE_absptr: return 8;
    case DW_EH_PE_udata2: return 2;
    case DW_EH_PE_udata4: return 4;
    case DW_EH_PE_udata8: return 8;
    default: return 0;
  }
}

Result<std::vector<Entry>> entries_in(const unsigned char* e_ident, const std::uint8_t* buffer,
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
      cies[offset] = {
          fde_encoding(entry.cie), augmentation && augmentation[0] == 'z',
          holds_value_rule_opcode(entry.cie.initial_instructions, entry.cie.initial_instructions_end),
          largest_register_named(entry.cie.initial_instructions, entry.cie.initial_instructions_end, DW_EH_PE_absptr)};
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
          auto skip = model::dwarf::read_uleb128(p, entry.fde.end - p, pos);
          if (skip && *skip <= static_cast<std::uint64_t>(entry.fde.end - p) - pos) {
            p += pos + *skip;
            skipped = true;
          }
        }
        bool may_give_value_rule = cie->second.may_give_value_rule || holds_value_rule_opcode(p, entry.fde.end);
        if (start && length && *length > 0 && *start + *length > *start) {
          Entry covered{{*start, *start + *length},
                        static_cast<std::uint64_t>(entry.fde.end - entry.fde.start),
                        may_give_value_rule};
          if (skipped) {
            covered.instructions_offset = frames.file_offset + (p - section);
            covered.instructions_size = static_cast<std::uint64_t>(entry.fde.end - p);
          }
          covered.registers_bounded =
              cie->second.largest_register <= largest_register &&
              (!skipped || largest_register_named(p, entry.fde.end, encoding) <= largest_register);
          entries.push_back(covered);
        }
      }
    }
    offset = next;
  }
  return entries;
}

}  // namespace solver::reading
