// solve [--other | --explain] CHECKER
//
// Prints the flag of a checker executable (stripped or not): the one input it
// accepts in which every term of the rule is zero by itself.  --other prints
// an input the checker also accepts that is not the flag (terms that cancel);
// --explain, how the flag was found.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "program/files.h"
#include "program/options.h"
#include "program/program.h"
#include "solver/solver.h"

namespace {

// Larger than any checker, small enough to read whole.
constexpr std::size_t checker_limit = 256 << 20;

const program::Program solve("solve",
                             "usage: solve [--other | --explain] CHECKER\n"
                             "       solve --version\n"
                             "  (none)     the flag: the accepted input whose every term of the rule is zero\n"
                             "  --other    an accepted input that is not the flag: its terms cancel\n"
                             "  --explain  how the flag was read from the file\n");

// The command that unpacks an archive a checker is handed out in, when
// the file is one (the player's checker.tar.gz, a tar, a zip), or nothing:
// solve reads the checker itself, not what it is packed in.
std::string unpacking_command(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  auto starts_with = [&](std::size_t at, const char* magic) {
    const std::size_t size = std::strlen(magic);
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, magic, size) == 0;
  };
  if (starts_with(0, "\x1f\x8b")) return "tar xzf " + path;
  if (starts_with(257, "ustar")) return "tar xf " + path;
  if (starts_with(0, "PK\x03\x04")) return "unzip " + path;
  return {};
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  auto parsed =
      program::parse_options({argv + 1, argv + argc}, {{"--other", false}, {"--explain", false}, {"--version", false}});
  if (!parsed) return solve.usage(parsed.error().message);
  const program::ParsedOptions& options = *parsed;
  if (options.help) return solve.help();
  if (options.has("--version")) return solve.version();
  if (options.has("--other") && options.has("--explain"))
    return solve.usage("--other and --explain exclude each other");
  if (options.positional.size() != 1) return solve.usage("solve reads one CHECKER");

  const std::string& path = options.positional.front();
  auto bytes = program::read_bytes(path, checker_limit);
  if (!bytes) return solve.refuse(bytes.error().message);
  if (std::string command = unpacking_command(*bytes, path); !command.empty())
    return solve.refuse(path + ": an archive, not a checker; unpack it first: `" + command + "`");
  auto result = solver::solve(*std::move(bytes));
  if (!result) return solve.refuse(path + ": " + result.error().message);
  const solver::Solution& solution = *result;
  std::string out = options.has("--other")     ? solver::other_answer(solution) + "\n"
                    : options.has("--explain") ? solver::explain(solution)
                                               : solution.answer + "\n";
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? program::exit_ok : program::exit_refused;
}

}  // namespace

int main(int argc, char** argv) {
  return program::start(solve, [&] { return run(argc, argv); });
}
