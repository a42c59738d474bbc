// variants team: one identity's answer, or its proven files, exactly as
// `variants build` derives and makes them for a team of that name, so that a
// platform can make each team's file when it is first asked for.
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "stamping/proof.h"
#include "variants/base_checker/source.h"
#include "variants/batch/staging.h"
#include "variants/command_line.h"
#include "variants/inputs/inputs.h"
#include "variants/team_file/real_steps.h"
#include "variants/verbs.h"

namespace variants {
namespace {

// The identity's proven checker and archive, in OUT, which appears whole or
// not at all.
Result<nlohmann::ordered_json> make_files(const records::TeamPlan& plan, const std::string& from_path,
                                          const std::string& out) {
  auto source = base_checker::load(from_path);
  if (!source) return source.error();
  base_checker::Source& from = *source;
  if (auto prepared = from.prepare_archive(); !prepared) return prepared.error();

  program::note_stop_signals();
  auto staged = batch::Staging::begin(out);
  if (!staged) return staged.error();
  batch::Staging& staging = *staged;
  // Where the host forbids running memory files and $TMPDIR may not run a
  // file either, the proof runs its file from OUT's folder.
  const stamping::proof::Steps proof_steps = stamping::proof::real_steps(staging.out().parent_path().string());
  std::optional<stamping::proof::CheckerFile> file;
  auto made = team_file::make(plan, {}, file, team_file::real_steps(from, proof_steps));
  if (program::stop_signal()) return batch::stopped_by_signal();
  if (auto* failure = std::get_if<team_file::Failure>(&made))
    return Error{"identity '" + plan.team.name + "': " + team_file::what_failed(failure->step) + ": " + failure->why};
  auto digests = team_file::write_into(staging.folder(), std::get<team_file::Made>(made));
  if (!digests) return digests.error();
  if (program::stop_signal()) return batch::stopped_by_signal();
  if (auto committed = staging.commit(); !committed) return committed.error();
  return nlohmann::ordered_json{
      {"identity", plan.team.name}, {"checker_sha256", digests->first}, {"archive_sha256", digests->second}};
}

}  // namespace

int team_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--key"}, {"--pattern"}, {"--identity"}, {"--out"}, {"--from"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("team takes no file without an option: " + options.positional.front());
  for (const char* required : {"--key", "--pattern", "--identity"})
    if (!options.has(required)) return usage(std::string("team needs ") + required);

  auto identity = inputs::parse_identity(options.at("--identity"));
  if (!identity) return refuse("IDENTITY " + identity.error().message);
  auto answer_pattern = inputs::parse_pattern(options.at("--pattern"));
  if (!answer_pattern) return refuse(answer_pattern.error().message);
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return refuse(key.error().message);
  inputs::DerivationKey derivation(*key);
  OPENSSL_cleanse(key->data(), key->size());
  const records::TeamPlan plan = team_file::plan_for(*answer_pattern, derivation, identity->team);

  if (!options.has("--out")) {
    // Only to the caller's pipe or terminal: the answer is the secret.
    std::printf("%s\n", plan.answer.c_str());
    return std::fflush(stdout) == 0 ? exit_ok : refuse("cannot write the answer to standard output");
  }
  auto made = make_files(plan, options.has("--from") ? options.at("--from") : "", options.at("--out"));
  if (!made) {
    refuse(made.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  std::printf("%s\n", made->dump().c_str());
  return exit_ok;
}

}  // namespace variants
