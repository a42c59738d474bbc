// variants stamp: one proven checker for one answer, from a base checker.
#include <optional>
#include <string>

#include "model/answer_form.h"
#include "program/files.h"
#include "stamping/stamping.h"
#include "variants/answer_source.h"
#include "variants/command_line.h"
#include "variants/records/team_record.h"
#include "variants/team_file/one_file.h"
#include "variants/verbs.h"

namespace variants {
namespace {

// The rule seed --rule-seed gives, or the answer's own.
Result<std::uint64_t> seed_from(const ParsedOptions& options, const std::string& answer) {
  if (!options.has("--rule-seed")) return stamping::seed_for_answer(answer);
  if (auto seed = parse_u64(options.at("--rule-seed"))) return *seed;
  return Error{"RULE_SEED '" + options.at("--rule-seed") + "' is not an unsigned 64-bit number"};
}

}  // namespace

int stamp_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(
      args, {{"--answer"}, {"--answer-env"}, {"--answer-file"}, {"--rule-seed"}, {"--from"}, {"--out"}, {"--archive"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("stamp takes no file without an option: " + options.positional.front());
  int sources = options.has("--answer") + options.has("--answer-env") + options.has("--answer-file");
  if (sources != 1) return usage("stamp needs exactly one of --answer, --answer-env and --answer-file");
  if (!options.has("--out")) return usage("stamp needs --out");
  if (options.has("--archive")) {
    // One file for both: the archive would be renamed over, and lost.
    auto out = program::place_output(options.at("--out"));
    auto archive = program::place_output(options.at("--archive"));
    if (out && archive && program::same_file(*out, *archive))
      return usage("--out " + out->path + " and --archive " + archive->path + " name one file");
  }

  auto answer = answer_from(options);
  if (!answer) return refuse(answer.error().message);
  const std::string& text = *answer;
  if (auto form = model::check_answer_form(text); !form) return refuse("ANSWER " + form.error().message);
  auto seed = seed_from(options, text);
  if (!seed) return refuse(seed.error().message);
  if (options.at("--out").empty()) return refuse("--out is empty: name the file to write");
  if (options.has("--archive") && options.at("--archive").empty())
    return refuse("--archive is empty: name the file to write");

  const records::TeamPlan plan{{}, text, *seed};
  std::optional<std::string> archive;
  if (options.has("--archive")) archive = options.at("--archive");
  auto made =
      team_file::make_outputs(plan, options.has("--from") ? options.at("--from") : "", options.at("--out"), archive);
  if (!made) {
    refuse(made.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  return exit_ok;
}

}  // namespace variants
