// pack_checker DIR
//
// Writes DIR/checker.tar.gz for the stripped checker DIR/checker: a bare
// download loses the run bit, the archive keeps mode 0755.  Its mtime is
// SOURCE_DATE_EPOCH or 0.  The stretches that vary between answers are the
// ones stamping rewrites, read from the checker as stamping reads a
// template, so a stamped checker's archive is this one's byte for byte.
// Exit 0 written, 1 refused (one line on standard error), 2 usage.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "archive.h"
#include "elf_image.h"
#include "stamping.h"

namespace {

constexpr const char* usage = "usage: pack_checker DIR\n  writes DIR/checker.tar.gz for DIR/checker\n";

int refuse(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "pack_checker: %s: %s\n", what.c_str(), reason.c_str());
  return 1;
}

// Writes the file whole or not at all: through a temporary beside it, renamed over it.
std::string write_through_temporary(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return "cannot write " + temporary.string();
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return "cannot rename " + temporary.string() + " to it";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string checker_path = (dir / "checker").string();

  auto mtime = package::archive_mtime();
  if (auto* why = std::get_if<std::string>(&mtime)) return refuse(checker_path, *why);
  auto bytes = frames::read_file(checker_path);
  if (auto* why = std::get_if<std::string>(&bytes)) return refuse(checker_path, *why);
  auto read = stamping::read_template(std::move(std::get<0>(bytes)));
  if (auto* why = std::get_if<std::string>(&read)) return refuse(checker_path, *why);
  const stamping::CheckerTemplate& checker = std::get<stamping::CheckerTemplate>(read);

  std::vector<package::Region> varying;
  for (const stamping::Region& r : checker.regions()) varying.push_back({r.offset, r.size});
  const package::ArchiveMaker maker(checker.bytes, std::move(varying), std::get<std::uint64_t>(mtime));
  auto archive = maker.make(checker.bytes);
  if (auto* why = std::get_if<std::string>(&archive)) return refuse(checker_path, *why);

  const std::filesystem::path archive_path = dir / "checker.tar.gz";
  if (std::string why = write_through_temporary(archive_path, std::get<0>(archive)); !why.empty())
    return refuse(archive_path.string(), why);
  return 0;
}
