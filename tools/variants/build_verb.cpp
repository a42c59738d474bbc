// variants build: one proven checker per team, from an HMAC of its name;
// variants new-key: the key those HMACs take.
#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "batch.h"
#include "command_line.h"
#include "files.h"
#include "inputs.h"
#include "manifest.h"
#include "proof.h"
#include "staging.h"
#include "template_source.h"
#include "verbs.h"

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

std::string sums_of(const std::vector<TeamPlan>& plans, const std::vector<TeamFiles>& files) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    lines.push_back({plans[i].team.folder + "/checker", files[i].checker_sha256});
    lines.push_back({plans[i].team.folder + "/checker.tar.gz", files[i].archive_sha256});
  }
  std::sort(lines.begin(), lines.end());
  std::string sums;
  for (const auto& [path, digest] : lines) sums += digest + "  " + path + "\n";
  return sums;
}

}  // namespace

int new_key_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (options.positional.size() != 1) return usage("new-key needs one KEYFILE");
  auto written = write_new_key(options.positional.front());
  return written ? exit_ok : refuse(written.error().message);
}

int build_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--teams"}, {"--key"}, {"--template"}, {"--out"}, {"--from"}, {"--jobs"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty()) return usage("build takes no file without an option: " + options.positional.front());
  for (const char* required : {"--teams", "--key", "--template", "--out"})
    if (!options.has(required)) return usage(std::string("build needs ") + required);

  unsigned jobs = usable_cores();
  if (options.has("--jobs")) {
    auto given = parse_u64(options.at("--jobs"));
    if (!given || *given == 0 || *given > 9999)
      return refuse("--jobs takes a whole number from 1 to 9999, not '" + options.at("--jobs") + "'");
    jobs = static_cast<unsigned>(*given);
  }

  const std::string& teams_path = options.at("--teams");
  auto teams_text = program::read_file(teams_path, teams_file_limit);
  if (!teams_text) return refuse("teams " + teams_text.error().message);
  auto teams = parse_teams(*teams_text);
  if (!teams) return refuse("teams " + teams_path + ": " + teams.error().message);
  auto answer_template = parse_template(options.at("--template"));
  if (!answer_template) return refuse(answer_template.error().message);
  auto key = read_key(options.at("--key"));
  if (!key) return refuse(key.error().message);

  std::vector<TeamPlan> plans;
  std::map<std::string, std::size_t> by_answer;
  for (const Team& team : *teams) {
    TeamPlan plan{team, answer_for(*answer_template, *key, team.name), seed_for(*key, team.name)};
    auto [other, inserted] = by_answer.emplace(plan.answer, team.line);
    if (!inserted)
      return refuse("the teams on lines " + std::to_string(other->second) + " and " + std::to_string(team.line) +
                    " would get the same answer; give the template more '?' positions");
    plans.push_back(std::move(plan));
  }
  OPENSSL_cleanse(key->data(), key->size());

  auto source = load_template(options.has("--from") ? options.at("--from") : "");
  if (!source) return refuse(source.error().message);
  TemplateSource& from = *source;
  if (auto prepared = from.prepare_archive(); !prepared) return refuse(prepared.error().message);

  // From here on a stop is noted rather than fatal, so the working folder
  // is always removed.
  note_stop_signals();
  auto staged = Staging::begin(options.at("--out"));
  if (!staged) return refuse(staged.error().message);
  Staging& staging = *staged;
  auto stopped = [] { return program::killed_by(stop_signal()); };
  if (stop_signal()) {
    refuse(std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept");
    return stopped();
  }

  BatchSteps steps;
  steps.stamp = [&](const TeamPlan& plan) { return stamping::stamp(from.checker, plan.answer, plan.seed); };
  // Where the host forbids running memory files and $TMPDIR may not run a
  // file either, the proofs run theirs from the working folder.
  const proof::Steps proof_steps = proof::real_steps(staging.folder().string());
  steps.prove = [&](const std::vector<std::uint8_t>& bytes, const std::string& answer, const std::string& other) {
    return proof::prove(bytes, answer, other, proof_steps);
  };
  steps.archive = [&](std::span<const std::uint8_t> bytes) { return from.archive_maker().make(bytes); };
  std::vector<TeamFiles> files;
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, plans.size()));
  auto built = run_batch(plans, staging.folder(), jobs, steps, files, isatty(STDERR_FILENO));
  if (built) built = check_files_differ(plans, files);
  if (!built) {
    refuse(built.error().message);
    return stop_signal() ? stopped() : exit_refused;
  }

  std::vector<ManifestEntry> entries;
  for (std::size_t i = 0; i < plans.size(); ++i)
    entries.push_back({plans[i].team.name, plans[i].team.line, plans[i].answer, plans[i].seed, plans[i].team.folder,
                       files[i].checker_sha256, files[i].archive_sha256});
  // The manifests hold every answer: their owner's alone, like the key.
  const std::pair<const char*, std::string> records[] = {
      {"SHA256SUMS", sums_of(plans, files)},
      {"manifest.csv", manifest_csv(entries)},
      {"manifest.json", manifest_json(entries)},
  };
  for (const auto& [name, text] : records)
    if (auto written = program::write_new_file((staging.folder() / name).string(), program::as_bytes(text), 0600);
        !written)
      return refuse(written.error().message);
  if (stop_signal()) {
    refuse(std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept");
    return stopped();
  }
  if (auto committed = staging.commit(); !committed) return refuse(committed.error().message);
  std::printf("variants: %zu teams built and proven in %s\n", plans.size(), staging.out().c_str());
  return exit_ok;
}

}  // namespace variants
