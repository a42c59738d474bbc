// Which unwinder release the checker really carries, proven from the file:
// the bytes of its _Unwind_RaiseException are those of the configured
// release's archive, and of no other release known here.  A link that
// quietly falls back to another unwinder fails.  Bytes that the linker fills
// in (relocations, and the instruction bytes it may rewrite just before
// one) are left out of the comparison.
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>

#include "checker_under_test.h"

namespace {

constexpr const char* raise_symbol = "_Unwind_RaiseException";

// A routine's bytes and which of them to compare.
struct Routine {
  std::vector<std::uint8_t> bytes;
  std::vector<bool> compared;
};

using ElfHandle = std::unique_ptr<Elf, int (*)(Elf*)>;

struct Symbol {
  GElf_Sym sym;
  Elf_Scn* section;
};

std::optional<GElf_Sym> find_symbol(Elf* elf, const char* wanted) {
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t i = 0; data && i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name && std::string_view(name) == wanted && sym.st_shndx != SHN_UNDEF &&
          GELF_ST_TYPE(sym.st_info) == STT_FUNC)
        return sym;
    }
  }
  return std::nullopt;
}

// The routine in a relocatable object, with the bytes its relocations cover
// (and the three before each, which relaxation may rewrite) left out.
std::optional<Routine> routine_in_object(Elf* elf) {
  auto sym = find_symbol(elf, raise_symbol);
  if (!sym) return std::nullopt;
  Elf_Scn* text = elf_getscn(elf, sym->st_shndx);
  Elf_Data* data = text ? elf_getdata(text, nullptr) : nullptr;
  if (!data || sym->st_value + sym->st_size > data->d_size) return std::nullopt;
  const auto* start = static_cast<const std::uint8_t*>(data->d_buf) + sym->st_value;
  Routine routine{{start, start + sym->st_size}, std::vector<bool>(sym->st_size, true)};
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_RELA || shdr.sh_info != sym->st_shndx) continue;
    Elf_Data* relocations = elf_getdata(scn, nullptr);
    for (std::size_t i = 0; relocations && i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Rela rela;
      if (!gelf_getrela(relocations, static_cast<int>(i), &rela)) break;
      std::size_t width = GELF_R_TYPE(rela.r_info) == R_X86_64_64 ? 8 : 4;
      for (std::uint64_t at = rela.r_offset >= 3 ? rela.r_offset - 3 : 0; at < rela.r_offset + width; ++at)
        if (at >= sym->st_value && at < sym->st_value + sym->st_size) routine.compared[at - sym->st_value] = false;
    }
  }
  return routine;
}

// The routine as the archive holds it, from whichever member defines it.
std::optional<Routine> routine_in_archive(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  elf_version(EV_CURRENT);
  ElfHandle archive(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  std::optional<Routine> found;
  if (archive && elf_kind(archive.get()) == ELF_K_AR) {
    for (Elf* member; !found && (member = elf_begin(fd, ELF_C_READ, archive.get()));) {
      found = routine_in_object(member);
      elf_next(member);
      elf_end(member);
    }
  }
  close(fd);
  return found;
}

// The routine's bytes in the linked checker.
std::optional<std::vector<std::uint8_t>> routine_in_checker(const std::string& bytes) {
  elf_version(EV_CURRENT);
  ElfHandle elf(elf_memory(const_cast<char*>(bytes.data()), bytes.size()), elf_end);
  if (!elf) return std::nullopt;
  auto sym = find_symbol(elf.get(), raise_symbol);
  if (!sym) return std::nullopt;
  Elf_Scn* text = elf_getscn(elf.get(), sym->st_shndx);
  GElf_Shdr shdr;
  if (!text || !gelf_getshdr(text, &shdr) || sym->st_value < shdr.sh_addr ||
      sym->st_value + sym->st_size > shdr.sh_addr + shdr.sh_size)
    return std::nullopt;
  std::uint64_t offset = shdr.sh_offset + (sym->st_value - shdr.sh_addr);
  if (offset + sym->st_size > bytes.size()) return std::nullopt;
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
  return std::vector<std::uint8_t>(start, start + sym->st_size);
}

bool matches(const Routine& archived, const std::vector<std::uint8_t>& linked) {
  if (archived.bytes.size() != linked.size()) return false;
  for (std::size_t i = 0; i < linked.size(); ++i)
    if (archived.compared[i] && archived.bytes[i] != linked[i]) return false;
  return true;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');)
    if (!item.empty()) out.push_back(item);
  return out;
}

TEST(UnwinderRelease, IsTheConfiguredArchivesAndNoOthers) {
  std::string bytes = testing_support::read_file(testing_support::checker_path());
  auto linked = routine_in_checker(bytes);
  if (!linked) GTEST_SKIP() << "no symbol table to tell by";
  const std::string expected = UNWINDER_ARCHIVE;
  auto archived = routine_in_archive(expected);
  ASSERT_TRUE(archived) << expected << " defines no " << raise_symbol;
  std::size_t compared = 0;
  for (bool c : archived->compared) compared += c;
  EXPECT_GT(compared, archived->bytes.size() / 2) << "too few bytes left to compare";
  EXPECT_TRUE(matches(*archived, *linked))
      << "the checker's " << raise_symbol << " (" << linked->size() << " bytes) is not the one in "
      << expected << " (" << archived->bytes.size() << " bytes): the link took another unwinder";
  for (const std::string& other : split(KNOWN_UNWINDER_ARCHIVES)) {
    if (other == expected) continue;
    auto candidate = routine_in_archive(other);
    if (candidate) EXPECT_FALSE(matches(*candidate, *linked)) << "it matches " << other << " too";
  }
}

}  // namespace
