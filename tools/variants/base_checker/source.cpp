#include "variants/base_checker/source.h"

#include "program/files.h"
#include "variants/base_checker/carried_base_checker.h"

namespace variants::base_checker {
namespace {

// Larger than any checker, small enough to read whole.
constexpr std::size_t base_checker_limit = 256 << 20;

}  // namespace

Result<Bytes> bytes_of(const std::string& path) {
  // The carried bytes are read where they lie: a copy would cost a one-team
  // run a fresh page for each of its 4 KiB.
  if (path.empty()) return Bytes{carried_bytes(), nullptr};
  auto read = program::read_bytes(path, base_checker_limit);
  if (!read) return read.error();
  auto kept = std::make_shared<const std::vector<std::uint8_t>>(*std::move(read));
  return Bytes{*kept, kept};
}

Result<Source> load(const std::string& path) {
  auto bytes = bytes_of(path);
  if (!bytes) return bytes.error();
  return load(path, *std::move(bytes));
}

Result<Source> load(const std::string& path, Bytes bytes) {
  std::string name = path.empty() ? "the carried base checker" : path;
  auto read = stamping::read_base_checker(bytes.bytes, std::move(bytes.kept));
  if (!read) return Error{name + ": not a base checker: " + read.error().message};
  std::span<const unsigned char> stretches;
  if (path.empty()) stretches = carried_stretches_bytes();
  return Source{*std::move(read), nullptr, stretches, nullptr};
}

Result<program::Done> Source::prepare_archive() {
  auto mtime = package::archive_mtime();
  if (!mtime) return mtime.error();
  std::vector<package::Region> varying;
  for (const stamping::Region& region : checker.regions()) varying.push_back({region.offset, region.size});
  maker = std::make_shared<package::ArchiveMaker>(checker.bytes, varying, *mtime, compressed_stretches);
  return program::Done{};
}

}  // namespace variants::base_checker
