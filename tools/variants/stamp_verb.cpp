// variants stamp: one proven checker for one answer, from a base checker.
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>

#include "model/answer_form.h"
#include "package/archive.h"
#include "program/files.h"
#include "stamping/proof.h"
#include "stamping/stamping.h"
#include "variants/answer_source.h"
#include "variants/base_checker/source.h"
#include "variants/command_line.h"
#include "variants/records/team_record.h"
#include "variants/team_file/real_steps.h"
#include "variants/verbs.h"

namespace variants {
namespace {

// The folder of --out when it names a file that is replaced (a regular one,
// or none yet; through links, its target's), so that a proof may run its
// checker from there; none for a device or FIFO, which is written through,
// or for a place the writer will refuse anyway.
std::string proof_folder_for(const std::string& out) {
  auto place = program::place_output(out);
  if (!place || place->in_place) return {};
  return std::filesystem::path(place->target).parent_path().string();
}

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

  auto source = base_checker::load(options.has("--from") ? options.at("--from") : "");
  if (!source) return refuse(source.error().message);
  base_checker::Source& from = *source;
  if (options.has("--archive"))
    if (auto prepared = from.prepare_archive(); !prepared) return refuse(prepared.error().message);

  // From here on a stop is noted rather than fatal, so that it leaves no
  // temporary file and no output without its pair.
  program::note_stop_signals();
  auto stopped = [](const char* what) {
    refuse(std::string("stopped by ") + strsignal(program::stop_signal()) + what);
    return program::killed_by(program::stop_signal());
  };
  // A proof that may run the checker neither from memory nor from $TMPDIR
  // runs it from a private file beside --out, where --out is a file that
  // will be replaced; never beside a device or FIFO written through.
  const stamping::proof::Steps proof_steps = stamping::proof::real_steps(proof_folder_for(options.at("--out")));
  const records::TeamPlan plan{{}, text, *seed};
  std::optional<stamping::proof::CheckerFile> file;
  auto made = team_file::make(plan, {}, file, team_file::real_steps(from, proof_steps, options.has("--archive")));
  if (program::stop_signal()) return stopped("; nothing was written");
  if (auto* failure = std::get_if<team_file::Failure>(&made)) {
    static constexpr const char* what[] = {"cannot stamp the file", "the stamped file is not proven",
                                           "cannot archive the stamped file"};
    return refuse(std::string(what[failure->step]) + ": " + failure->why);
  }
  const team_file::Made& proven = std::get<team_file::Made>(made);
  std::vector<std::uint8_t> archive;
  if (proven.archive) archive = proven.archive->joined();
  // Both or neither: a failure, or a stop before the renames, replaces no file.
  std::vector<program::Output> outputs;
  if (options.has("--archive")) outputs.push_back({options.at("--archive"), archive, 0644});
  outputs.push_back({options.at("--out"), proven.checker, 0755});
  if (auto written = program::write_outputs(outputs); !written) {
    refuse(written.error().message);
    return program::stop_signal() ? program::killed_by(program::stop_signal()) : exit_refused;
  }
  if (program::stop_signal()) return stopped(", once every file was written");
  return exit_ok;
}

}  // namespace variants
