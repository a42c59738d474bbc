// variants build: one proven checker per team, from an HMAC of its name.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "program/files.h"
#include "stamping/proof.h"
#include "variants/base_checker/source.h"
#include "variants/batch/build.h"
#include "variants/command_line.h"
#include "variants/inputs/inputs.h"
#include "variants/verbs.h"

namespace variants {
namespace {

// Far more than any event has teams.
constexpr std::size_t teams_file_limit = 16 << 20;

// The cores this process may run on (fewer than the machine's under an
// affinity mask or a container's CPU set).
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// --jobs N, or as many jobs as usable cores.
Result<unsigned> jobs_of(const ParsedOptions& options) {
  if (!options.has("--jobs")) return usable_cores();
  auto given = parse_u64(options.at("--jobs"));
  if (!given || *given == 0 || *given > 9999)
    return Error{"--jobs takes a whole number from 1 to 9999, not '" + options.at("--jobs") + "'"};
  return static_cast<unsigned>(*given);
}

struct Inputs {
  std::vector<inputs::Team> teams;
  inputs::AnswerPattern answer_pattern;
  std::string key;
};

// The teams, the pattern and the key the options name, in that order, each
// refused in its reader's words.
Result<Inputs> read_inputs(const ParsedOptions& options) {
  const std::string& teams_path = options.at("--teams");
  auto teams_text = program::read_file(teams_path, teams_file_limit);
  if (!teams_text) return Error{"teams " + teams_text.error().message};
  auto teams = inputs::parse_teams(*teams_text);
  if (!teams) return Error{"teams " + teams_path + ": " + teams.error().message};
  auto answer_pattern = inputs::parse_pattern(options.at("--pattern"));
  if (!answer_pattern) return answer_pattern.error();
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return key.error();
  return Inputs{*std::move(teams), *std::move(answer_pattern), *std::move(key)};
}

}  // namespace

int build_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--teams"}, {"--key"}, {"--pattern"}, {"--out"}, {"--from"}, {"--jobs"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("build takes no file without an option: " + options.positional.front());
  for (const char* required : {"--teams", "--key", "--pattern", "--out"})
    if (!options.has(required)) return usage(std::string("build needs ") + required);
  auto jobs = jobs_of(options);
  if (!jobs) return refuse(jobs.error().message);
  auto given = read_inputs(options);
  if (!given) return refuse(given.error().message);

  auto source = base_checker::load(options.has("--from") ? options.at("--from") : "");
  if (!source) return refuse(source.error().message);
  base_checker::Source& from = *source;
  if (auto prepared = from.prepare_archive(); !prepared) return refuse(prepared.error().message);

  // Where the host forbids running memory files and $TMPDIR may not run a
  // file either, the proofs run theirs from OUT's folder, where the working
  // folder lies.
  const std::string& out = options.at("--out");
  std::string out_folder = std::filesystem::path(out).parent_path().string();
  const stamping::proof::Steps proof_steps = stamping::proof::real_steps(out_folder.empty() ? "." : out_folder);
  const batch::BuildSteps steps = batch::real_steps(given->answer_pattern, from, proof_steps);
  auto built = batch::build_teams(
      {std::move(given->teams), std::move(given->key), out, *jobs, isatty(STDERR_FILENO) == 1}, steps);
  if (!built) {
    refuse(built.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  std::printf("variants: %zu teams built and proven in %s\n", built->teams, built->out.c_str());
  return exit_ok;
}

}  // namespace variants
