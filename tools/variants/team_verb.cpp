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
namespace {

// The identity as a teams file would hold it on a line of its own: one name,
// checked as every team's name is.
Result<inputs::Team> identity_of(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) return Error{"IDENTITY must be one line"};
  if (text.find_first_not_of(" \t") == std::string::npos) return Error{"IDENTITY is empty: name the team"};
  auto teams = inputs::parse_teams(text + "\n");
  if (!teams) return Error{"IDENTITY " + teams.error().message};
  return teams->front();
}

}  // namespace

int team_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--key"}, {"--pattern"}, {"--identity"}, {"--out"}, {"--prepared"}, {"--from"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("team takes no file without an option: " + options.positional.front());
  for (const char* required : {"--key", "--pattern", "--identity"})
    if (!options.has(required)) return usage(std::string("team needs ") + required);
  if (options.has("--prepared") && !options.has("--out")) return usage("team takes --prepared only with --out");

  auto identity = identity_of(options.at("--identity"));
  if (!identity) return refuse(identity.error().message);
  auto answer_pattern = inputs::parse_pattern(options.at("--pattern"));
  if (!answer_pattern) return refuse(answer_pattern.error().message);
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return refuse(key.error().message);
  const records::TeamPlan plan = team_file::plan_for(*answer_pattern, *key, *identity);
  OPENSSL_cleanse(key->data(), key->size());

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
