#include "variants/trace/wrapped_checker.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace variants::trace {

using program::Done;
using program::Error;
using program::Result;
namespace {

// Each compression and each archive is one level: a .gz of a .tar.gz in a
// .zip is four.  A chain longer than this is no way a checker is handed on,
// and each level costs up to `limit` bytes.
constexpr std::size_t deepest_wrapping = 8;

constexpr std::string_view elf_magic =
    "\x7f"
    "ELF";

// Wrappings that are not read, known by their first bytes, so that the
// refusal names them rather than calling them "not an ELF file".
struct Signature {
  std::string_view lead;
  const char* name;
};
constexpr std::array unread_wrappings = {
    Signature{"7z\xbc\xaf\x27\x1c", "a 7z archive"}, Signature{"Rar!\x1a\x07", "a RAR archive"},
    Signature{"\x28\xb5\x2f\xfd", "a zstd stream"},  Signature{"\x04\x22\x4d\x18", "an LZ4 stream"},
    Signature{"MSCF", "a cabinet archive"},          Signature{"xar!", "a xar archive"},
};
// And the ones that are read, so that a damaged one, which no reader of
// libarchive takes, is still named.
constexpr std::array read_wrappings = {
    Signature{"\x1f\x8b", "gzip"},
    Signature{"BZh", "bzip2"},
    Signature{"\xfd"
              "7zXZ",
              "xz"},
    Signature{"PK\x03\x04", "zip"},
};
constexpr std::string_view what_is_read = " (trace reads gzip, bzip2, xz, tar and zip)";

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Only what a checker travels in: registering every format would pull in
// libxml2 and ICU for formats nobody uses here.  The compressions are read
// as one "raw" stream, so that what they hold is counted and bounded before
// it is read as an archive; the archives are read with no compression.
Reader compressions_reader(const std::string& data) {
  Reader reader(archive_read_new(), &archive_read_free);
  if (!reader) return reader;
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_format_raw(a);
  archive_read_open_memory(a, data.data(), data.size());
  return reader;
}

Reader archives_reader(const std::string& data) {
  Reader reader(archive_read_new(), &archive_read_free);
  if (!reader) return reader;
  archive* a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  archive_read_open_memory(a, data.data(), data.size());
  return reader;
}

// The compressions libarchive found around the data (its filter "none",
// the data as given, is always the last).
std::size_t compressions(archive* a) {
  int count = archive_filter_count(a);
  return count > 1 ? static_cast<std::size_t>(count - 1) : 0;
}

// The compression, else the archive's format: what a message names.
std::string wrapping_name(archive* a) {
  if (compressions(a) > 0 && archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE) return archive_filter_name(a, 0);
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

// An entry that may hold the checker: named `checker`, in any folder, or
// `checker`.<suffix>, which counts only when it is itself wrapped
// (checker.tar.gz in a zip).
enum class Naming { none, exact, suffixed };
Naming naming(std::string_view path, std::string_view checker) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  if (!name.starts_with(checker)) return Naming::none;
  if (name.size() == checker.size()) return Naming::exact;
  return name[checker.size()] == '.' ? Naming::suffixed : Naming::none;
}

// An entry's name for a one-line message: control characters become '?'.
std::string one_line(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string kind_of(unsigned type) {
  switch (type) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFDIR: return "a folder";
    default: return "no regular file";
  }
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

std::string too_deep() { return "wrapped more than " + std::to_string(deepest_wrapping) + " deep"; }

// Every checker found, gathered by unwrapping one level after another.
class Unwrapper {
 public:
  Unwrapper(std::string_view checker, std::size_t limit) : checker_(checker), limit_(limit) {}

  // `data` named `entry` (empty: the file itself), found `levels` deep.  A
  // file that is no wrapping is a checker when its name is exactly the
  // checker's, or when it came out of a wrapping.
  Result<Done> unwrap(std::string data, std::size_t levels, const std::string& entry, bool named_exactly) {
    for (bool unwrapped = false;; unwrapped = true) {
      bool may_keep = named_exactly || unwrapped;
      if (data.starts_with(elf_magic)) return may_keep ? keep(entry, std::move(data)) : Done{};
      for (const Signature& signature : unread_wrappings)
        if (data.starts_with(signature.lead))
          return Error{std::string(signature.name) + ", which trace does not read" + std::string(what_is_read)};
      auto plain = decompressed(data, levels);
      if (!plain) return plain.error();
      if (!*plain) return unpack(std::move(data), levels, entry, may_keep);
      data = **std::move(plain);
    }
  }

  std::vector<WrappedChecker> found() && { return std::move(found_); }

 private:
  Result<Done> keep(const std::string& entry, std::string data) {
    if (data.size() > limit_ - kept_bytes_)
      return Error{"the checkers it holds come to more than the " + std::to_string(limit_) + " bytes one may be"};
    kept_bytes_ += data.size();
    found_.push_back({entry, std::move(data)});
    return Done{};
  }

  // What its compressions hold, every layer taken off and counted, or
  // nullopt when it is not compressed.
  Result<std::optional<std::string>> decompressed(const std::string& data, std::size_t& levels) {
    Reader reader = compressions_reader(data);
    if (!reader) return Error{"cannot start libarchive"};
    archive* a = reader.get();
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    std::size_t layers = compressions(a);
    if (layers == 0) return std::optional<std::string>();
    if (status < ARCHIVE_WARN) return Error{"cannot unwrap its " + wrapping_name(a) + ": " + why(a)};
    levels += layers;
    if (levels > deepest_wrapping) return Error{too_deep()};
    auto bytes = entry_bytes(a, "its " + wrapping_name(a), limit_);
    if (!bytes) return bytes.error();
    return std::optional<std::string>(*std::move(bytes));
  }

  // The checkers a tar or zip holds; the data itself when it is neither.
  Result<Done> unpack(std::string data, std::size_t levels, const std::string& entry, bool may_keep) {
    Reader reader = archives_reader(data);
    if (!reader) return Error{"cannot start libarchive"};
    archive* a = reader.get();
    archive_entry* header = nullptr;
    int status = archive_read_next_header(a, &header);
    if (status < ARCHIVE_WARN && archive_format(a) == 0) {
      for (const Signature& signature : read_wrappings)
        if (data.starts_with(signature.lead))
          return Error{"cannot unwrap its " + std::string(signature.name) + ": damaged past its first bytes"};
      return may_keep ? keep(entry, std::move(data)) : Done{};
    }
    if (++levels > deepest_wrapping) return Error{too_deep()};
    std::size_t checkers = found_.size();
    std::string passed_over;  // a link or folder named as the checker
    for (; status != ARCHIVE_EOF; status = archive_read_next_header(a, &header)) {
      if (status < ARCHIVE_WARN) return Error{"cannot unwrap its " + wrapping_name(a) + ": " + why(a)};
      const char* path = archive_entry_pathname(header);
      Naming named = path ? naming(path, checker_) : Naming::none;
      if (named == Naming::none) continue;
      std::string name = one_line(path);
      if (archive_entry_filetype(header) != AE_IFREG) {
        if (named == Naming::exact && passed_over.empty())
          passed_over = name + " is " + kind_of(archive_entry_filetype(header));
        continue;
      }
      if (archive_entry_is_encrypted(header))
        return Error{"an encrypted " + wrapping_name(a) + ", which trace does not read" + std::string(what_is_read)};
      std::string label = "the entry " + name;
      if (archive_entry_size_is_set(header) && archive_entry_size(header) >= 0 &&
          static_cast<std::uint64_t>(archive_entry_size(header)) > limit_)
        return Error{label + " is " + std::to_string(archive_entry_size(header)) + " bytes, more than the " +
                     std::to_string(limit_) + " a checker may be"};
      auto bytes = entry_bytes(a, label, limit_);
      if (!bytes) return bytes.error();
      std::string inner = entry.empty() ? name : entry + "/" + name;
      if (auto done = unwrap(*std::move(bytes), levels, inner, named == Naming::exact); !done) return done;
    }
    if (found_.size() == checkers)
      return Error{"the archive holds no entry named " + std::string(checker_) +
                   (passed_over.empty() ? "" : " that is a file (" + passed_over + ", which trace does not follow)")};
    return Done{};
  }

  std::string_view checker_;
  std::size_t limit_;
  std::vector<WrappedChecker> found_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

Result<std::vector<WrappedChecker>> unwrapped_checkers(std::string data, std::string_view checker, std::size_t limit) {
  Unwrapper unwrapper(checker, limit);
  if (auto done = unwrapper.unwrap(std::move(data), 0, "", true); !done) return done.error();
  return std::move(unwrapper).found();
}

}  // namespace variants::trace
