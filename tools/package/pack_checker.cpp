// pack_checker DIR
//
// Writes DIR/checker.tar.gz for the stripped checker DIR/checker: a bare
// download loses the run bit, the archive keeps mode 0755.  Its mtime is
// SOURCE_DATE_EPOCH or 0.  The stretches that vary between answers are the
// ones stamping rewrites, read from the checker as stamping reads a
// base checker, so a stamped checker's archive is this one's byte for byte.
// Exit 0 written, 1 refused (one line on standard error), 2 usage.
#include <filesystem>
#include <string>

#include "package/archive.h"
#include "program/files.h"
#include "program/options.h"
#include "program/program.h"
#include "stamping/stamping.h"

namespace {

const program::Program pack_checker("pack_checker",
                                    "usage: pack_checker DIR\n"
                                    "       pack_checker --version\n"
                                    "  writes DIR/checker.tar.gz for DIR/checker\n");

// Larger than any checker, small enough to read whole.
constexpr std::size_t checker_limit = 256 << 20;

}  // namespace

namespace {

int run(int argc, char** argv) {
  auto parsed = program::parse_options({argv + 1, argv + argc}, {{"--version", false}});
  if (!parsed) return pack_checker.usage(parsed.error().message);
  if (parsed->help) return pack_checker.help();
  if (parsed->has("--version")) return pack_checker.version();
  if (parsed->positional.size() != 1) return pack_checker.usage("pack_checker takes one DIR");
  const std::string& given = parsed->positional.front();
  if (given.empty()) return pack_checker.usage("DIR is empty");
  // A single-dash word is a mistyped option far more often than a folder.
  if (given[0] == '-') return pack_checker.usage("unknown option " + given);
  const std::filesystem::path dir = given;
  const std::string checker_path = (dir / package::checker_file_name).string();
  auto refuse = [&](const std::string& what, const program::Error& why) {
    return pack_checker.refuse(what + ": " + why.message);
  };

  auto mtime = package::archive_mtime();
  if (!mtime) return refuse(checker_path, mtime.error());
  auto bytes = program::read_bytes(checker_path, checker_limit);
  if (!bytes) return pack_checker.refuse(bytes.error().message);
  auto read = stamping::read_base_checker(*std::move(bytes));
  if (!read) return refuse(checker_path, read.error());
  const stamping::BaseChecker& checker = *read;

  std::vector<package::Region> varying;
  for (const stamping::Region& r : checker.regions()) varying.push_back({r.offset, r.size});
  const package::ArchiveMaker maker(checker.bytes, std::move(varying), *mtime);
  auto archive = maker.make(checker.bytes);
  if (!archive) return refuse(checker_path, archive.error());

  // Written whole or not at all: through a temporary beside it, renamed over
  // it; a device or FIFO there is written through in place.
  const std::string archive_path = (dir / package::archive_file_name).string();
  if (auto written = program::replace_file(archive_path, *archive, 0644); !written)
    return pack_checker.refuse(written.error().message);
  return program::exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  return program::start(pack_checker, [&] { return run(argc, argv); });
}
