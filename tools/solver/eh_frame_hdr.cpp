#include "solver/eh_frame_hdr.h"

#include <dwarf.h>

#include <cstdio>
#include <string>

#include "solver/eh_frame.h"

namespace solver::reading {

using program::Error;
using program::Result;
namespace {

// Reads a value of .eh_frame_hdr: absolute or relative to its own place,
// never through a pointer.
std::optional<std::uint64_t> read_header_value(std::uint8_t encoding, const std::uint8_t*& p, const std::uint8_t* end,
                                               std::uint64_t field) {
  if (encoding & DW_EH_PE_indirect) return std::nullopt;
  return read_encoded(encoding, p, end, field);
}

std::string with_encoding(const char* what, std::uint8_t encoding) {
  char text[128];
  std::snprintf(text, sizeof text, "%s (encoding 0x%02x)", what, encoding);
  return text;
}

}  // namespace

Result<std::uint64_t> eh_frame_address(std::span<const std::uint8_t> bytes, const ProgramHeaders& program) {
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
  if (*count == 0 || table_encoding == DW_EH_PE_omit || (table_encoding & ~DW_EH_PE_signed) == DW_EH_PE_uleb128)
    return *pointer;
  std::size_t entry_size = 2 * encoded_size(table_encoding);
  if (entry_size == 0) return Error{with_encoding("the .eh_frame_hdr's search table is unreadable", table_encoding)};
  if (*count > static_cast<std::uint64_t>(end - p) / entry_size)
    return Error{"the .eh_frame_hdr's search table runs past its segment"};
  return *pointer;
}

}  // namespace solver::reading
