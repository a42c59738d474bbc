#include "template_source.h"

#include "carried_template.h"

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
    auto text = read_file(path, template_limit);
    if (auto* error = std::get_if<Error>(&text)) return *error;
    const std::string& data = std::get<std::string>(text);
    bytes.assign(data.begin(), data.end());
  }
  auto read = stamping::read_template(std::move(bytes));
  if (auto* why = std::get_if<std::string>(&read)) return Error{name + ": not a template checker: " + *why};
  return TemplateSource{std::get<stamping::CheckerTemplate>(std::move(read)), nullptr};
}

std::string TemplateSource::prepare_archive() {
  auto mtime = package::archive_mtime();
  if (auto* why = std::get_if<std::string>(&mtime)) return *why;
  std::vector<package::Region> varying;
  for (const stamping::Region& region : checker.regions()) varying.push_back({region.offset, region.size});
  maker = std::make_shared<package::ArchiveMaker>(checker.bytes, varying, std::get<std::uint64_t>(mtime));
  return {};
}

}  // namespace variants
