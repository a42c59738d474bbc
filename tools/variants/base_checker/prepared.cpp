#include "variants/base_checker/prepared.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "model/answer_layout.h"
#include "model/verdict_rule.h"
#include "program/files.h"
#include "program/program.h"
#include "variants/base_checker/carried_base_checker.h"
#include "variants/records/digest.h"

namespace variants::base_checker {
namespace {

using Encoded = std::vector<std::uint8_t>;

// The file, every number little-endian in eight bytes and every text or
// block after its length: this mark (changed with what the file holds or
// how a base checker is read), variants' version, the base checker's
// SHA-256 (hex), the archive's time, the base checker's size, the gate's
// places (how many, then each answer position and file offset), the
// constants' offsets (group by group, as BaseChecker::constants), where the
// shared stretches are (one of Stretches), their record when it is in the
// file, and last the SHA-256 (hex) of all before it.
constexpr std::string_view mark = "uvprep01";

// Where the shared stretches of the archive are: in the file, or (for the
// carried base checker at a time its build compressed them for) every one
// in the record variants carries, matched by the run that wrote the file:
// then the file is a few hundred bytes.
enum Stretches : std::uint64_t { in_the_file = 0, all_carried = 1 };
constexpr std::size_t digest_size = 64;  // hex digits
// Far more than a record of any checker's stretches.
constexpr std::size_t prepared_limit = 64 << 20;

class Writer {
 public:
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void block(std::span<const std::uint8_t> bytes) {
    number(bytes.size());
    raw(bytes);
  }
  void text(std::string_view text) { block({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  // Ends the file with the SHA-256 of what it holds.
  Encoded signed_bytes() && {
    const std::string digest = records::sha256_hex(out_);
    text_raw(digest);
    return std::move(out_);
  }

 private:
  void text_raw(std::string_view text) { raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  Encoded out_;
};

// Reads the file's numbers and blocks in turn; once one would run past its
// end, every later read gives nothing and sound() is false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::span<const std::uint8_t> raw(std::size_t size) {
    if (!sound_ || in_.size() - at_ < size) {
      sound_ = false;
      return {};
    }
    auto bytes = in_.subspan(at_, size);
    at_ += size;
    return bytes;
  }
  std::uint64_t number() {
    std::uint64_t value = 0;
    std::span<const std::uint8_t> bytes = raw(8);
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
  }
  std::span<const std::uint8_t> block() { return raw(number()); }
  std::string_view text() {
    std::span<const std::uint8_t> bytes = block();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  bool sound() const { return sound_; }
  bool at_end() const { return at_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool sound_ = true;
};

std::span<const std::uint8_t> bytes_of_text(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What identifies the base checker a prepared file belongs to.
struct Identity {
  std::string base_sha256;
  std::uint64_t mtime;
  std::size_t base_size;
  bool carried;  // the base checker variants carries
};

Encoded encode(const Identity& identity, const stamping::BaseChecker& checker, const package::ArchiveMaker& maker) {
  Writer out;
  out.raw(bytes_of_text(mark));
  out.text(program::project_version());
  out.text(identity.base_sha256);
  out.number(identity.mtime);
  out.number(identity.base_size);
  out.number(checker.gate.size());
  for (const stamping::GatePlace& place : checker.gate) {
    out.number(place.position);
    out.number(place.offset);
  }
  for (const auto& group : checker.constants)
    for (std::size_t offset : group) out.number(offset);
  const bool carried = identity.carried && maker.compressed_here() == 0;
  out.number(carried ? all_carried : in_the_file);
  out.block(carried ? Encoded() : maker.carried_stretches());
  return std::move(out).signed_bytes();
}

// A prepared file read back: its places, and the record of stretches it
// names (in it, or the carried one).
struct Decoded {
  PreparedFile found;
  stamping::BaseChecker places;  // gate and constants only
  std::span<const std::uint8_t> record;
};

// The prepared file's bytes judged for this base checker: used only when its
// SHA-256 is its bytes' and it names this base checker, time and release.
Decoded decode(std::span<const std::uint8_t> file, const Identity& identity) {
  Decoded decoded{PreparedFile::damaged, {}, {}};
  if (file.size() < digest_size) return decoded;
  const std::span<const std::uint8_t> held = file.first(file.size() - digest_size);
  const std::span<const std::uint8_t> digest = file.last(digest_size);
  if (records::sha256_hex(held) != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))
    return decoded;

  Reader in(held);
  std::span<const std::uint8_t> read_mark = in.raw(mark.size());
  if (!std::equal(read_mark.begin(), read_mark.end(), mark.begin(), mark.end()) ||
      in.text() != program::project_version() || in.text() != identity.base_sha256 || in.number() != identity.mtime ||
      in.number() != identity.base_size) {
    decoded.found = in.sound() ? PreparedFile::another : PreparedFile::damaged;
    return decoded;
  }
  // Places a sound file of this base checker always has; checked still, as
  // a stamp writes at them.
  const std::uint64_t gate_count = in.number();
  if (gate_count != model::lead_size + model::tail_size) return decoded;
  for (std::uint64_t i = 0; i < gate_count; ++i) {
    const std::uint64_t position = in.number(), offset = in.number();
    if (position >= model::answer_size || offset >= identity.base_size) return decoded;
    decoded.places.gate.push_back({position, offset});
  }
  for (auto& group : decoded.places.constants)
    for (std::size_t& offset : group) {
      offset = in.number();
      if (offset > identity.base_size || identity.base_size - offset < model::constant_uleb128_size) return decoded;
    }
  const std::uint64_t stretches = in.number();
  decoded.record = in.block();
  if (!in.sound() || !in.at_end()) return decoded;
  // The carried stretches are this base checker's only where it is the
  // carried one: --from may name a copy of its bytes.
  if (stretches == all_carried && !identity.carried) {
    decoded.found = PreparedFile::another;
    return decoded;
  }
  if (stretches == all_carried && decoded.record.empty())
    decoded.record = carried_stretches_bytes();
  else if (stretches != in_the_file || decoded.record.empty())
    return decoded;
  decoded.found = PreparedFile::used;
  return decoded;
}

}  // namespace

std::string prepared_file_name(std::string_view base_sha256, std::uint64_t mtime) {
  return std::string(base_sha256) + "-" + std::to_string(mtime) + ".prepared";
}

Result<Loaded> load_prepared(const std::string& path, const std::string& folder) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) return Error{"prepared folder " + folder + ": " + std::strerror(errno)};
  if (!S_ISDIR(status.st_mode)) return Error{"prepared folder " + folder + ": not a folder"};
  // Its SHA-256 tells a damaged or stale file, not one put there on purpose,
  // whose stretches would be served inside every archive made from it.
  if (status.st_mode & (S_IWGRP | S_IWOTH))
    return Error{"prepared folder " + folder + ": others may write in it; chmod go-w it first"};
  auto mtime = package::archive_mtime();
  if (!mtime) return mtime.error();
  auto bytes = bytes_of(path);
  if (!bytes) return bytes.error();
  // The carried base checker's SHA-256 was taken when variants was built.
  const Identity identity{path.empty() ? std::string(carried_sha256()) : records::sha256_hex(bytes->bytes), *mtime,
                          bytes->bytes.size(), path.empty()};
  const std::string file = (std::filesystem::path(folder) / prepared_file_name(identity.base_sha256, *mtime)).string();

  PreparedFile found = PreparedFile::absent;
  if (lstat(file.c_str(), &status) == 0 || errno != ENOENT) {
    found = PreparedFile::damaged;
    if (auto kept = program::read_bytes(file, prepared_limit)) {
      auto held = std::make_shared<const std::vector<std::uint8_t>>(*std::move(kept));
      Decoded decoded = decode(*held, identity);
      found = decoded.found;
      if (found == PreparedFile::used) {
        Source source{std::move(decoded.places), nullptr, {}, std::move(held)};
        source.checker.bytes = bytes->bytes;
        source.checker.kept = std::move(bytes->kept);
        if (path.empty()) source.compressed_stretches = carried_stretches_bytes();
        std::vector<package::Region> varying;
        for (const stamping::Region& region : source.checker.regions()) varying.push_back({region.offset, region.size});
        source.maker = std::make_shared<package::ArchiveMaker>(source.checker.bytes, std::move(varying), *mtime,
                                                               decoded.record, package::ArchiveMaker::Match::place);
        return Loaded{std::move(source), found, std::nullopt};
      }
    }
  }

  auto source = load(path, *std::move(bytes));
  if (!source) return source.error();
  if (auto prepared = source->prepare_archive(); !prepared) return prepared.error();
  Loaded loaded{*std::move(source), found, std::nullopt};
  const Encoded encoded = encode(identity, loaded.source.checker, loaded.source.archive_maker());
  if (auto written = program::replace_file(file, encoded, 0644); !written) loaded.not_kept = written.error();
  return loaded;
}

}  // namespace variants::base_checker
