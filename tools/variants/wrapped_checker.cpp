#include "variants/wrapped_checker.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace variants {

using program::Error;
using program::Result;
namespace {

// A .gz of a .tar.gz in a .zip is three; a chain longer than this is no
// way a checker is handed on, and each level costs up to `limit` bytes.
constexpr std::size_t deepest_wrapping = 8;

constexpr std::string_view elf_magic = "\x7f" "ELF";

// Wrappings that are not read, known by their first bytes, so that the
// refusal names them rather than calling them "not an ELF file".
struct Signature {
  std::string_view lead;
  const char* name;
};
constexpr std::array unread_wrappings = {
    Signature{"7z\xbc\xaf\x27\x1c", "a 7z archive"},
    Signature{"Rar!\x1a\x07", "a RAR archive"},
    Signature{"\x28\xb5\x2f\xfd", "a zstd stream"},
    Signature{"\x04\x22\x4d\x18", "an LZ4 stream"},
    Signature{"MSCF", "a cabinet archive"},
    Signature{"xar!", "a xar archive"},
};
// And the ones that are read, so that a damaged one, which libarchive
// leaves to "raw" as data of no form, is still named.
constexpr std::array read_wrappings = {
    Signature{"\x1f\x8b", "gzip"},
    Signature{"BZh", "bzip2"},
    Signature{"\xfd" "7zXZ", "xz"},
    Signature{"PK\x03\x04", "zip"},
};
constexpr std::string_view what_is_read = " (trace reads gzip, bzip2, xz, tar and zip)";

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Only what a checker travels in: registering every format would pull in
// libxml2 and ICU for formats nobody uses here, and "raw" (one compressed
// stream, no archive in it) is not among "all".
Reader reader_of(const std::string& data) {
  Reader reader(archive_read_new(), &archive_read_free);
  if (!reader) return reader;
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_raw(a);
  archive_read_open_memory(a, data.data(), data.size());
  return reader;
}

// The outermost compression, else the archive's format: what a message names.
std::string wrapping_name(archive* a) {
  if (archive_filter_count(a) > 1 && archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE)
    return archive_filter_name(a, 0);
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_TAR: return "tar";
    case ARCHIVE_FORMAT_ZIP: return "zip";
    default: return "wrapping";
  }
}

std::string why(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable";
}

// The entry a package holds the checker in: named `checker`, in any folder,
// or `checker`.<suffix> when it is itself wrapped (checker.tar.gz in a zip).
bool names_the_checker(std::string_view path, std::string_view checker) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  return name.starts_with(checker) && (name.size() == checker.size() || name[checker.size()] == '.');
}

// An entry's name for a one-line message: control characters become '?'.
std::string one_line(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The entry's bytes, refused as soon as they run past `limit`.
Result<std::string> entry_bytes(archive* a, const std::string& label, std::size_t limit) {
  std::string out;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got == 0) return out;
    if (got < 0) return Error{"cannot unwrap its " + wrapping_name(a) + ": " + why(a)};
    if (static_cast<std::size_t>(got) > limit - out.size())
      return Error{label + " unwraps to more than the " + std::to_string(limit) + " bytes a checker may be"};
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// One level unwrapped, or nullopt when `data` is no wrapping at all.
Result<std::optional<std::string>> unwrap_once(const std::string& data, std::string_view checker, std::size_t limit) {
  Reader reader = reader_of(data);
  if (!reader) return Error{"cannot start libarchive"};
  archive* a = reader.get();
  bool compressed = archive_filter_count(a) > 1;
  archive_entry* entry = nullptr;
  for (bool first = true;; first = false) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // Neither compressed nor an archive: raw took it as a last resort, or
    // no reader bid for it.
    if (first && !compressed && (status < ARCHIVE_WARN || archive_format(a) == ARCHIVE_FORMAT_RAW)) {
      for (const Signature& signature : read_wrappings)
        if (data.starts_with(signature.lead))
          return Error{"cannot unwrap its " + std::string(signature.name) + ": " +
                       (status < ARCHIVE_WARN ? why(a) : "damaged past its first bytes")};
      return std::optional<std::string>();
    }
    if (status < ARCHIVE_WARN) return Error{"cannot unwrap its " + wrapping_name(a) + ": " + why(a)};
    bool raw = archive_format(a) == ARCHIVE_FORMAT_RAW;
    const char* path = archive_entry_pathname(entry);
    if (!raw && (archive_entry_filetype(entry) != AE_IFREG || !path || !names_the_checker(path, checker))) continue;
    if (archive_entry_is_encrypted(entry))
      return Error{"an encrypted " + wrapping_name(a) + ", which trace does not read" + std::string(what_is_read)};
    std::string label = raw ? "its " + wrapping_name(a) : "the entry " + one_line(path);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limit)
      return Error{label + " is " + std::to_string(archive_entry_size(entry)) + " bytes, more than the " +
                   std::to_string(limit) + " a checker may be"};
    auto bytes = entry_bytes(a, label, limit);
    if (!bytes) return bytes.error();
    return std::optional<std::string>(*std::move(bytes));
  }
  return Error{"the archive holds no entry named " + std::string(checker)};
}

}  // namespace

Result<std::string> unwrapped_checker(std::string data, std::string_view checker, std::size_t limit) {
  for (std::size_t levels = 0;; ++levels) {
    if (data.starts_with(elf_magic)) return data;
    for (const Signature& signature : unread_wrappings)
      if (data.starts_with(signature.lead))
        return Error{std::string(signature.name) + ", which trace does not read" + std::string(what_is_read)};
    auto inner = unwrap_once(data, checker, limit);
    if (!inner) return inner.error();
    if (!*inner) return data;
    if (levels == deepest_wrapping) return Error{"wrapped more than " + std::to_string(deepest_wrapping) + " deep"};
    data = **std::move(inner);
  }
}

}  // namespace variants
