#include "variants/base_checker/source.h"

#include "program/files.h"
#include "variants/base_checker/carried_base_checker.h"

namespace variants::base_checker {
namespace {

// Larger than any checker, small enough to read whole.
constexpr std::size_t base_checker_limit = 256 << 20;

}  // namespace

Result<Source> load(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::string name = path.empty() ? "the carried base checker" : path;
  if (path.empty()) {
    std::span<const unsigned char> carried = carried_bytes();
    bytes.assign(carried.begin(), carried.end());
  } else {
    auto read = program::read_bytes(path, base_checker_limit);
    if (!read) return read.error();
    bytes = *std::move(read);
  }
  auto read = stamping::read_base_checker(std::move(bytes));
  if (!read) return Error{name + ": not a base checker: " + read.error().message};
  std::span<const unsigned char> stretches;
  if (path.empty()) stretches = carried_stretches_bytes();
  return Source{*std::move(read), nullptr, stretches};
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
