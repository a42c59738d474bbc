// variants build: one proven checker per team, from an HMAC of its name.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "program/files.h"
#include "stamping/proof.h"
#include "variants/base_checker_source.h"
#include "variants/batch/build.h"
#include "variants/batch/staging.h"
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

// The real steps: a team's answer and seed by HMAC, its checker stamped
// into the base checker, proven and archived.  They hold on to what they are
// given, which must outlive them.
batch::BuildSteps real_steps(const inputs::AnswerPattern& answer_pattern, const BaseCheckerSource& from,
                      const stamping::proof::Steps& proof_steps) {
  batch::BuildSteps steps;
  steps.derive = [&](const inputs::Team& team, std::string_view key_bytes) {
    return records::TeamPlan{team, inputs::answer_for(answer_pattern, key_bytes, team.name), inputs::seed_for(key_bytes, team.name)};
  };
  // A worker's first team finds no file: it gets one holding the base
  // checker, which every later stamp rewrites where stamps differ.
  steps.batch.stamp = [&](const records::TeamPlan& plan, std::optional<stamping::proof::CheckerFile>& file) -> Result<program::Done> {
    if (!file) {
      auto loaded = proof_steps.load(from.checker.bytes);
      if (!loaded) return loaded.error();
      file.emplace(*std::move(loaded));
    }
    stamping::stamp_into(from.checker, plan.answer, plan.seed, file->bytes());
    return program::Done{};
  };
  steps.batch.prove = [&](const stamping::proof::CheckerFile& file, const std::string& answer, const std::string& other) {
    return stamping::proof::prove(file, answer, other, proof_steps);
  };
  steps.batch.archive = [&](std::span<const std::uint8_t> bytes) { return from.archive_maker().make_pieces(bytes); };
  return steps;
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
  auto inputs = read_inputs(options);
  if (!inputs) return refuse(inputs.error().message);

  auto source = load_base_checker(options.has("--from") ? options.at("--from") : "");
  if (!source) return refuse(source.error().message);
  BaseCheckerSource& from = *source;
  if (auto prepared = from.prepare_archive(); !prepared) return refuse(prepared.error().message);

  // Where the host forbids running memory files and $TMPDIR may not run a
  // file either, the proofs run theirs from OUT's folder, where the working
  // folder lies.
  const std::string& out = options.at("--out");
  std::string out_folder = std::filesystem::path(out).parent_path().string();
  const stamping::proof::Steps proof_steps = stamping::proof::real_steps(out_folder.empty() ? "." : out_folder);
  const batch::BuildSteps steps = real_steps(inputs->answer_pattern, from, proof_steps);
  auto built = batch::build_teams({std::move(inputs->teams), std::move(inputs->key), out, *jobs, isatty(STDERR_FILENO) == 1},
                           steps);
  if (!built) {
    refuse(built.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  std::printf("variants: %zu teams built and proven in %s\n", built->teams, built->out.c_str());
  return exit_ok;
}

}  // namespace variants
