// carried_stretches CHECKER OUT DIGEST_OUT
//
// Writes OUT: the stretches of CHECKER's archive that every stamped checker
// shares, compressed once here, at build time, so that `variants stamp
// --archive` with the carried checker compresses only the stretches stamping
// rewrites.  They are compressed for the time 0 (SOURCE_DATE_EPOCH unset);
// variants checks each against the bytes it carries and compresses any that
// do not belong to them.  DIGEST_OUT gets CHECKER's SHA-256 in hex, the name
// variants gives its prepared files of the carried checker without hashing
// the bytes it carries at every run.  Exit 0 written, 1 refused, 2 usage.
#include <string>
#include <vector>

#include "package/archive.h"
#include "program/files.h"
#include "program/program.h"
#include "stamping/stamping.h"
#include "variants/records/digest.h"

namespace {

const program::Program tool("carried_stretches",
                            "usage: carried_stretches CHECKER OUT DIGEST_OUT\n"
                            "  writes OUT, the shared stretches of CHECKER's archive, compressed,\n"
                            "  and DIGEST_OUT, CHECKER's SHA-256 in hex\n");

// Larger than any checker, small enough to read whole.
constexpr std::size_t checker_limit = 256 << 20;

int run(int argc, char** argv) {
  if (argc != 4) return tool.usage();
  const std::string checker_path = argv[1], out_path = argv[2], digest_path = argv[3];
  auto bytes = program::read_bytes(checker_path, checker_limit);
  if (!bytes) return tool.refuse(bytes.error().message);
  const std::string digest = variants::records::sha256_hex(*bytes);
  auto read = stamping::read_base_checker(*std::move(bytes));
  if (!read) return tool.refuse(checker_path + ": " + read.error().message);
  const stamping::BaseChecker& checker = *read;

  std::vector<package::Region> varying;
  for (const stamping::Region& r : checker.regions()) varying.push_back({r.offset, r.size});
  const package::ArchiveMaker maker(checker.bytes, std::move(varying), 0);
  // A maker that cannot archive its own model has nothing worth carrying.
  if (auto archive = maker.make(checker.bytes); !archive)
    return tool.refuse(checker_path + ": " + archive.error().message);
  if (auto written = program::replace_file(out_path, maker.carried_stretches(), 0644); !written)
    return tool.refuse(written.error().message);
  if (auto written = program::replace_file(digest_path, program::as_bytes(digest), 0644); !written)
    return tool.refuse(written.error().message);
  return program::exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  return program::start(tool, [&] { return run(argc, argv); });
}
