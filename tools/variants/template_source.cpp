#include "template_source.h"

#include "carried_template.h"
#include "files.h"

namespace variants {
namespace {

// Larger than any checker, small enough to read whole.
constexpr std::size_t template_limit = 256 << 20;

}  // namespace

Result<TemplateSource> load_template(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::string name = path.empty() ? "the carried template" : path;
  if (path.empty()) {
    std::span<const unsigned char> carried = carried_template_bytes();
    bytes.assign(carried.begin(), carried.end());
  } else {
    auto read = program::read_bytes(path, template_limit);
    if (!read) return read.error();
    bytes = *std::move(read);
  }
  auto read = stamping::read_template(std::move(bytes));
  if (!read) return Error{name + ": not a template checker: " + read.error().message};
  std::span<const unsigned char> stretches;
  if (path.empty()) stretches = carried_template_stretches_bytes();
  return TemplateSource{*std::move(read), nullptr, stretches};
}

Result<program::Done> TemplateSource::prepare_archive() {
  auto mtime = package::archive_mtime();
  if (!mtime) return mtime.error();
  std::vector<package::Region> varying;
  for (const stamping::Region& region : checker.regions()) varying.push_back({region.offset, region.size});
  maker = std::make_shared<package::ArchiveMaker>(checker.bytes, varying, *mtime, compressed_stretches);
  return program::Done{};
}

}  // namespace variants
