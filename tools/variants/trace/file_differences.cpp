/*
 * Turns two byte buffers into phrases that say where the second departs from the first.
 * file_differences picks one of two ways: byte_by_byte when an offset means the same place in
 * both, section_by_section otherwise. Both take named ranges from parts_of, which keeps a range
 * only when it lies inside its buffer, so section_by_section can index by those ranges without
 * checking again. Offsets in `skipped` are the original's in both ways.
 */
#include "variants/trace/file_differences.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace variants::trace {
namespace {

// A named part of an ELF file: a header table or a section's bytes.
struct Part {
  std::string name;
  std::uint64_t offset = 0, size = 0;
  bool holds(std::uint64_t at) const { return at >= offset && at - offset < size; }
};

// Compares by subtraction because offset + size could wrap: with offset 8 and size 2^64 - 4 the
// sum is 4, which would pass, while size <= bytes.size() - offset refuses it.
bool lies_in(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

template <typename T>
std::optional<T> read_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (!lies_in(bytes, offset, sizeof(T))) return std::nullopt;
  T value;
  // Copied out rather than cast in place, since an offset taken from a header need not be aligned
  // for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The headers of a 64-bit ELF file and its sections with bytes in the file,
// as far as they can be read; none for a file that is no such ELF file.
std::vector<Part> parts_of(std::span<const std::uint8_t> bytes) {
  std::vector<Part> parts;
  auto ehdr = read_at<Elf64_Ehdr>(bytes, 0);
  if (!ehdr || std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 || ehdr->e_ident[EI_CLASS] != ELFCLASS64) return parts;
  parts.push_back({"the ELF header", 0, sizeof(Elf64_Ehdr)});
  // Widened before multiplying: both fields are 16 bits, and 65535 * 65535 does not fit the int
  // they would be promoted to.
  std::uint64_t program_size = std::uint64_t(ehdr->e_phnum) * ehdr->e_phentsize;
  if (program_size && lies_in(bytes, ehdr->e_phoff, program_size))
    parts.push_back({"the program headers", ehdr->e_phoff, program_size});
  std::uint64_t section_size = std::uint64_t(ehdr->e_shnum) * ehdr->e_shentsize;
  // header() below steps by sizeof(Elf64_Shdr), so a table with any other entry size is not read.
  if (!section_size || ehdr->e_shentsize != sizeof(Elf64_Shdr) || !lies_in(bytes, ehdr->e_shoff, section_size))
    return parts;
  parts.push_back({"the section headers", ehdr->e_shoff, section_size});
  auto header = [&](std::size_t i) { return read_at<Elf64_Shdr>(bytes, ehdr->e_shoff + i * sizeof(Elf64_Shdr)); };
  // With no usable name table the sections are still listed, under their numbers.
  auto names = ehdr->e_shstrndx < ehdr->e_shnum ? header(ehdr->e_shstrndx) : std::nullopt;
  // Entry 0 of an ELF section table is reserved and describes no section.
  for (std::size_t i = 1; i < ehdr->e_shnum; ++i) {
    auto section = header(i);
    if (!section || section->sh_type == SHT_NOBITS || section->sh_size == 0 ||
        !lies_in(bytes, section->sh_offset, section->sh_size))
      continue;
    std::string name = "section " + std::to_string(i);
    if (names && lies_in(bytes, names->sh_offset, names->sh_size) && section->sh_name < names->sh_size) {
      auto text = reinterpret_cast<const char*>(bytes.data() + names->sh_offset + section->sh_name);
      // Bounded by what is left of the name table, so a name without a terminator ends with the
      // table: at sh_name 15 in a table of 20 bytes, at most 5 characters are read.
      std::string_view found(text, strnlen(text, names->sh_size - section->sh_name));
      if (!found.empty()) name = std::string(found);
    }
    // A name for one line: nothing a terminal would act on.
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    parts.push_back({name, section->sh_offset, section->sh_size});
  }
  return parts;
}

bool skipped_at(const std::vector<Stretch>& skipped, std::uint64_t at) {
  for (const Stretch& stretch : skipped)
    if (at >= stretch.offset && at - stretch.offset < stretch.size) return true;
  return false;
}

std::string bytes_of(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Differences by place, in the order the places first differ; a few named,
// the rest counted.
class Tally {
 public:
  void add(const std::string& place) {
    // A linear search over a vector keeps the places in the order they were first added, which a
    // map would not.
    for (auto& [name, count] : counts_)
      if (name == place) return void(++count);
    counts_.push_back({place, 1});
  }
  void said_into(std::vector<std::string>& out) const {
    constexpr std::size_t named = 6;
    for (std::size_t i = 0; i < counts_.size() && i < named; ++i)
      out.push_back(bytes_of(counts_[i].second) + (counts_[i].second == 1 ? " differs in " : " differ in ") +
                    counts_[i].first);
    // With 8 places, 6 get a phrase each and the last says 2 more places.
    if (counts_.size() > named)
      out.push_back("bytes differ in " + std::to_string(counts_.size() - named) + " more places");
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

std::string place_of(const std::vector<Part>& parts, std::uint64_t at) {
  // The first range that holds the byte wins, and parts_of lists the headers before the sections.
  // Padding between sections falls to "no section".
  for (const Part& part : parts)
    if (part.holds(at)) return part.name;
  return "no section";
}

// The same layout: the copy holds the original's bytes where the original
// has them, but for the differences counted here.
std::vector<std::string> byte_by_byte(std::span<const std::uint8_t> original, std::span<const std::uint8_t> copy,
                                      const std::vector<Stretch>& skipped) {
  std::vector<Part> parts = parts_of(original);
  Tally tally;
  // Reads the copy at every offset of the original, so the copy must be at least as long;
  // file_differences sees to that. The skipped stretches are searched only for bytes that differ.
  for (std::uint64_t at = 0; at < original.size(); ++at)
    if (original[at] != copy[at] && !skipped_at(skipped, at)) tally.add(place_of(parts, at));
  std::vector<std::string> out;
  tally.said_into(out);
  if (copy.size() > original.size())
    out.push_back(bytes_of(copy.size() - original.size()) + " follow the end of the team's file");
  return out;
}

// Laid out again: each section of the original looked for by its name.
std::vector<std::string> section_by_section(std::span<const std::uint8_t> original, std::span<const std::uint8_t> copy,
                                            const std::vector<Stretch>& skipped) {
  // This way is taken only when the sizes differ, so the list always opens with them and is never
  // empty.
  std::vector<std::string> out = {"it is " + bytes_of(copy.size()) + ", the team's file " + bytes_of(original.size())};
  std::vector<Part> ours = parts_of(original), theirs = parts_of(copy);
  // Tells sections from headers by the "the " that parts_of puts before each header's name; the
  // two must change together.
  auto is_section = [](const Part& part) { return !part.name.starts_with("the "); };
  // Without this, a copy whose sections cannot be read would be reported as lacking each of the
  // original's.
  if (std::none_of(theirs.begin(), theirs.end(), is_section)) {
    out.push_back("its section headers cannot be read");
    return out;
  }
  auto named = [](const std::vector<Part>& parts, const std::string& name) -> const Part* {
    for (const Part& part : parts)
      if (part.name == name) return &part;
    return nullptr;
  };
  for (const Part& part : ours) {
    if (!is_section(part)) continue;
    const Part* other = named(theirs, part.name);
    if (!other) {
      out.push_back("it has no section " + part.name);
      continue;
    }
    bool same = other->size == part.size;
    // Equal sizes are required first, so i stays inside both sections. The skip is looked up at
    // the original's offset even if the section moved: for a section at 4096 here and 4160 in the
    // copy, a stretch at 4112 excuses the copy's byte at 4176.
    for (std::uint64_t i = 0; same && i < part.size; ++i)
      same = original[part.offset + i] == copy[other->offset + i] || skipped_at(skipped, part.offset + i);
    if (!same) out.push_back("its section " + part.name + " differs");
  }
  for (const Part& part : theirs)
    if (is_section(part) && !named(ours, part.name))
      out.push_back("it has a section " + part.name + " the team's file has not");
  return out;
}

}  // namespace

std::vector<std::string> file_differences(std::span<const std::uint8_t> original, std::span<const std::uint8_t> copy,
                                          const std::vector<Stretch>& skipped) {
  if (copy.size() == original.size()) return byte_by_byte(original, copy, skipped);
  if (copy.size() > original.size()) {
    // A longer copy counts as the same layout only if the original is its prefix outside
    // `skipped`; byte_by_byte then has just the added bytes to report.
    bool prefix = true;
    for (std::uint64_t at = 0; prefix && at < original.size(); ++at)
      prefix = original[at] == copy[at] || skipped_at(skipped, at);
    if (prefix) return byte_by_byte(original, copy, skipped);
  }
  // Shorter copies also come here, as byte_by_byte would read past their end.
  return section_by_section(original, copy, skipped);
}

}  // namespace variants::trace
