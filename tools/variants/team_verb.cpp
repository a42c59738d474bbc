// variants team: one identity's answer, or its proven files, exactly as
// `variants build` derives and makes them for a team of that name, so that a
// platform can make each team's file when it is first asked for.
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>

#include "variants/command_line.h"
#include "variants/inputs/inputs.h"
#include "variants/team_file/one_file.h"
#include "variants/team_file/real_steps.h"
#include "variants/verbs.h"

namespace variants {

int team_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--key"}, {"--pattern"}, {"--identity"}, {"--out"}, {"--prepared"}, {"--from"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("team takes no file without an option: " + options.positional.front());
  for (const char* required : {"--key", "--pattern", "--identity"})
    if (!options.has(required)) return usage(std::string("team needs ") + required);
  if (options.has("--prepared") && !options.has("--out")) return usage("team takes --prepared only with --out");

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
  auto made = team_file::make_folder(plan, options.has("--from") ? options.at("--from") : "", options.at("--out"),
                                     options.has("--prepared") ? options.at("--prepared") : "");
  if (!made) {
    refuse(made.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  const nlohmann::ordered_json record{
      {"identity", plan.team.name}, {"checker_sha256", made->first}, {"archive_sha256", made->second}};
  std::printf("%s\n", record.dump().c_str());
  return exit_ok;
}

}  // namespace variants
