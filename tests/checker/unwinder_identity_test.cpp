// Which unwinder release the checker really carries, proven from the file:
// its _Unwind_RaiseException, and every other global routine of the
// configured release's archive that it holds, has that archive's bytes, and
// the routines of no other release known here all match.  (One routine is
// not enough: LLVM 13's and 14's _Unwind_RaiseException are the same.)  A
// link that quietly falls back to another unwinder fails.  Bytes that the
// linker fills in (relocations, and the instruction bytes it may rewrite
// just before one) are left out of the comparison.
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "support/checker_under_test.h"

namespace {

constexpr const char* raise_symbol = "_Unwind_RaiseException";

// A routine's bytes and which of them to compare.
struct Routine {
  std::vector<std::uint8_t> bytes;
  std::vector<bool> compared;
};

using ElfHandle = std::unique_ptr<Elf, int (*)(Elf*)>;
using Routines = std::map<std::string, Routine>;

// Every defined routine of a symbol table by name: its symbol, and for
// global ones only, since local names repeat across objects.
std::map<std::string, GElf_Sym> routines_of(Elf* elf, bool globals_only) {
  std::map<std::string, GElf_Sym> found;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t i = 0; data && i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
      if (name && *name && sym.st_shndx != SHN_UNDEF && sym.st_size > 0 && GELF_ST_TYPE(sym.st_info) == STT_FUNC &&
          (global || !globals_only))
        found.emplace(name, sym);
    }
  }
  return found;
}

// A relocatable object's global routines, with the bytes their relocations
// cover (and the three before each, which relaxation may rewrite) left out.
void add_routines_of_object(Elf* elf, Routines& routines) {
  for (const auto& [name, sym] : routines_of(elf, true)) {
    Elf_Scn* text = elf_getscn(elf, sym.st_shndx);
    Elf_Data* data = text ? elf_getdata(text, nullptr) : nullptr;
    if (!data || !data->d_buf || sym.st_value + sym.st_size > data->d_size) continue;
    const auto* start = static_cast<const std::uint8_t*>(data->d_buf) + sym.st_value;
    Routine routine{{start, start + sym.st_size}, std::vector<bool>(sym.st_size, true)};
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
      GElf_Shdr shdr;
      if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_RELA || shdr.sh_info != sym.st_shndx) continue;
      Elf_Data* relocations = elf_getdata(scn, nullptr);
      for (std::size_t i = 0; relocations && i < shdr.sh_size / shdr.sh_entsize; ++i) {
        GElf_Rela rela;
        if (!gelf_getrela(relocations, static_cast<int>(i), &rela)) break;
        std::size_t width = GELF_R_TYPE(rela.r_info) == R_X86_64_64 ? 8 : 4;
        for (std::uint64_t at = rela.r_offset >= 3 ? rela.r_offset - 3 : 0; at < rela.r_offset + width; ++at)
          if (at >= sym.st_value && at < sym.st_value + sym.st_size) routine.compared[at - sym.st_value] = false;
      }
    }
    routines.emplace(name, std::move(routine));
  }
}

// The global routines an archive holds, from all its members.
Routines routines_in_archive(const std::string& path) {
  Routines routines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return routines;
  elf_version(EV_CURRENT);
  ElfHandle archive(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  if (archive && elf_kind(archive.get()) == ELF_K_AR) {
    for (Elf* member; (member = elf_begin(fd, ELF_C_READ, archive.get()));) {
      add_routines_of_object(member, routines);
      elf_next(member);
      elf_end(member);
    }
  }
  close(fd);
  return routines;
}

// The bytes of each routine of the linked checker, by name.
std::map<std::string, std::vector<std::uint8_t>> routines_in_checker(const std::string& bytes) {
  std::map<std::string, std::vector<std::uint8_t>> routines;
  elf_version(EV_CURRENT);
  ElfHandle elf(elf_memory(const_cast<char*>(bytes.data()), bytes.size()), elf_end);
  if (!elf) return routines;
  for (const auto& [name, sym] : routines_of(elf.get(), false)) {
    Elf_Scn* text = elf_getscn(elf.get(), sym.st_shndx);
    GElf_Shdr shdr;
    if (!text || !gelf_getshdr(text, &shdr) || sym.st_value < shdr.sh_addr ||
        sym.st_value + sym.st_size > shdr.sh_addr + shdr.sh_size)
      continue;
    std::uint64_t offset = shdr.sh_offset + (sym.st_value - shdr.sh_addr);
    if (offset + sym.st_size > bytes.size()) continue;
    const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
    routines.emplace(name, std::vector<std::uint8_t>(start, start + sym.st_size));
  }
  return routines;
}

bool matches(const Routine& archived, const std::vector<std::uint8_t>& linked) {
  if (archived.bytes.size() != linked.size()) return false;
  for (std::size_t i = 0; i < linked.size(); ++i)
    if (archived.compared[i] && archived.bytes[i] != linked[i]) return false;
  return true;
}

// Why the checker is not that archive's unwinder, or nothing when it is:
// it holds the archive's raise routine, and every routine of the archive it
// holds is the archive's.
std::optional<std::string> mismatch(const Routines& archived,
                                    const std::map<std::string, std::vector<std::uint8_t>>& linked) {
  auto raise = archived.find(raise_symbol);
  if (raise == archived.end()) return std::string("the archive defines no ") + raise_symbol;
  if (!linked.count(raise_symbol)) return std::string("the checker holds no ") + raise_symbol;
  for (const auto& [name, routine] : archived) {
    auto found = linked.find(name);
    if (found != linked.end() && !matches(routine, found->second))
      return "its " + name + " (" + std::to_string(found->second.size()) + " bytes) is not the archive's (" +
             std::to_string(routine.bytes.size()) + " bytes)";
  }
  return std::nullopt;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ':');)
    if (!item.empty()) out.push_back(item);
  return out;
}

TEST(UnwinderRelease, IsTheConfiguredArchivesAndNoOthers) {
  std::string bytes = support::read_file(support::checker_path());
  auto linked = routines_in_checker(bytes);
  if (!linked.count("main")) GTEST_SKIP() << "no symbol table to tell by";
  const std::string expected = UNWINDER_ARCHIVE;
  Routines archived = routines_in_archive(expected);
  std::size_t held = 0;
  for (const auto& [name, routine] : archived) held += linked.count(name);
  EXPECT_GE(held, 1u);
  auto why = mismatch(archived, linked);
  EXPECT_FALSE(why) << "the checker does not carry " << expected << ": " << *why
                    << " (did the link take another unwinder?)";
  for (const std::string& other : split(KNOWN_UNWINDER_ARCHIVES)) {
    if (other == expected) continue;
    EXPECT_TRUE(mismatch(routines_in_archive(other), linked)) << "it matches " << other << " too";
  }
}

}  // namespace
