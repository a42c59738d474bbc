#include "variants/team_file/one_file.h"

#include <string.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "program/output_place.h"
#include "program/outputs.h"
#include "stamping/proof.h"
#include "variants/base_checker/prepared.h"
#include "variants/base_checker/source.h"
#include "variants/staging/staging.h"
#include "variants/team_file/real_steps.h"

namespace variants::team_file {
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

Error stopped(const char* what) { return Error{std::string("stopped by ") + strsignal(program::stop_signal()) + what}; }

// The base checker with its archive prepared: from PREPARED's file where
// one is named, saying on stderr what a run there should know.
Result<base_checker::Source> prepared_source(const std::string& from_path, const std::string& prepared) {
  if (prepared.empty()) {
    auto source = base_checker::load(from_path);
    if (!source) return source.error();
    if (auto made = source->prepare_archive(); !made) return made.error();
    return source;
  }
  auto loaded = base_checker::load_prepared(from_path, prepared);
  if (!loaded) return loaded.error();
  using Found = base_checker::PreparedFile;
  if (loaded->found == Found::damaged || loaded->found == Found::another)
    std::fprintf(stderr, "variants: the prepared file in %s was %s; it is prepared again\n", prepared.c_str(),
                 loaded->found == Found::damaged ? "damaged" : "of another base checker, time or release");
  if (loaded->not_kept)
    std::fprintf(stderr, "variants: cannot keep the prepared base checker: %s\n", loaded->not_kept->message.c_str());
  return std::move(loaded->source);
}

}  // namespace

Result<std::pair<std::string, std::string>> make_folder(const records::TeamPlan& plan, const std::string& from_path,
                                                        const std::string& out, const std::string& prepared) {
  auto source = prepared_source(from_path, prepared);
  if (!source) return source.error();
  base_checker::Source& from = *source;

  std::pair<std::string, std::string> digests;
  auto made_out = staging::make_out(out, [&](const std::filesystem::path& folder) -> Result<Done> {
    // Where the host forbids running memory files and $TMPDIR may not run a
    // file either, the proof runs its file from OUT's folder.
    const stamping::proof::Steps proof_steps = stamping::proof::real_steps(folder.parent_path().string());
    std::optional<stamping::proof::CheckerFile> file;
    auto made = make(plan, {}, file, real_steps(from, proof_steps));
    if (program::stop_signal()) return staging::stopped_by_signal();
    if (auto* failure = std::get_if<Failure>(&made))
      return Error{"identity '" + plan.team.name + "': " + what_failed(failure->step) + ": " + failure->why};
    auto written = write_into(folder, std::get<Made>(made));
    if (!written) return written.error();
    digests = *std::move(written);
    return Done{};
  });
  if (!made_out) return made_out.error();
  return digests;
}

Result<Done> make_outputs(const records::TeamPlan& plan, const std::string& from_path, const std::string& out,
                          const std::optional<std::string>& archive) {
  auto source = base_checker::load(from_path);
  if (!source) return source.error();
  base_checker::Source& from = *source;
  if (archive)
    if (auto prepared = from.prepare_archive(); !prepared) return prepared.error();

  // From here on a stop is noted rather than fatal, so that it leaves no
  // temporary file and no output without its pair.
  program::note_stop_signals();
  // A proof that may run the checker neither from memory nor from $TMPDIR
  // runs it from a private file beside --out, where --out is a file that
  // will be replaced; never beside a device or FIFO written through.
  const stamping::proof::Steps proof_steps = stamping::proof::real_steps(proof_folder_for(out));
  std::optional<stamping::proof::CheckerFile> file;
  auto made = make(plan, {}, file, real_steps(from, proof_steps, archive.has_value()));
  if (program::stop_signal()) return stopped("; nothing was written");
  if (auto* failure = std::get_if<Failure>(&made)) {
    static constexpr const char* what[] = {"cannot stamp the file", "the stamped file is not proven",
                                           "cannot archive the stamped file"};
    return Error{std::string(what[failure->step]) + ": " + failure->why};
  }
  const Made& proven = std::get<Made>(made);
  std::vector<std::uint8_t> archived;
  if (proven.archive) archived = proven.archive->joined();
  // Both or neither: a failure, or a stop before the renames, replaces no file.
  std::vector<program::Output> outputs;
  if (archive) outputs.push_back({*archive, archived, 0644});
  outputs.push_back({out, proven.checker, 0755});
  if (auto written = program::write_outputs(outputs); !written) return written.error();
  if (program::stop_signal()) return stopped(", once every file was written");
  return Done{};
}

}  // namespace variants::team_file
