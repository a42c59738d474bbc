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
  ParsedOptions options = parse_options(args, {});
  if (options.help) return help();
  if (!options.error.empty()) return usage(options.error);
  if (options.positional.size() != 1) return usage("new-key needs one KEYFILE");
  std::string why = write_new_key(options.positional.front());
  return why.empty() ? exit_ok : refuse(why);
}

int build_verb(const std::vector<std::string>& args) {
  ParsedOptions options =
      parse_options(args, {{"--teams"}, {"--key"}, {"--template"}, {"--out"}, {"--from"}, {"--jobs"}});
  if (options.help) return help();
  if (!options.error.empty()) return usage(options.error);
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
  auto teams_text = read_file(teams_path, teams_file_limit);
  if (auto* error = std::get_if<Error>(&teams_text)) return refuse("teams " + error->why);
  auto teams = parse_teams(std::get<std::string>(teams_text));
  if (auto* why = std::get_if<std::string>(&teams)) return refuse("teams " + teams_path + ": " + *why);
  auto answer_template = parse_template(options.at("--template"));
  if (auto* why = std::get_if<std::string>(&answer_template)) return refuse(*why);
  auto key = read_key(options.at("--key"));
  if (key.index() == 1) return refuse(std::get<1>(key));

  std::vector<TeamPlan> plans;
  std::map<std::string, std::size_t> by_answer;
  for (const Team& team : std::get<std::vector<Team>>(teams)) {
    TeamPlan plan{team, answer_for(std::get<Template>(answer_template), std::get<0>(key), team.name),
                  seed_for(std::get<0>(key), team.name)};
    auto [other, inserted] = by_answer.emplace(plan.answer, team.line);
    if (!inserted)
      return refuse("the teams on lines " + std::to_string(other->second) + " and " + std::to_string(team.line) +
                    " would get the same answer; give the template more '?' positions");
    plans.push_back(std::move(plan));
  }
  OPENSSL_cleanse(std::get<0>(key).data(), std::get<0>(key).size());

  auto source = load_template(options.has("--from") ? options.at("--from") : "");
  if (auto* error = std::get_if<Error>(&source)) return refuse(error->why);
  TemplateSource& from = std::get<TemplateSource>(source);
  if (std::string why = from.prepare_archive(); !why.empty()) return refuse(why);

  // From here on a stop is noted rather than fatal, so the working folder
  // is always removed.
  note_stop_signals();
  auto staged = Staging::begin(options.at("--out"));
  if (auto* error = std::get_if<Error>(&staged)) return refuse(error->why);
  Staging& staging = std::get<Staging>(staged);
  auto stopped = [] { return 128 + stop_signal(); };
  if (stop_signal()) {
    refuse(std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept");
    return stopped();
  }

  BatchSteps steps;
  steps.stamp = [&](const TeamPlan& plan) { return stamping::stamp(from.checker, plan.answer, plan.seed); };
  steps.prove = [](const std::vector<std::uint8_t>& bytes, const std::string& answer, const std::string& other) {
    return proof::prove(bytes, answer, other);
  };
  steps.archive = [&](std::span<const std::uint8_t> bytes) -> Result<std::vector<std::uint8_t>> {
    auto made = from.archive_maker().make(bytes);
    if (auto* why = std::get_if<std::string>(&made)) return Error{*why};
    return std::get<std::vector<std::uint8_t>>(std::move(made));
  };
  std::vector<TeamFiles> files;
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, plans.size()));
  std::string why = run_batch(plans, staging.folder(), jobs, steps, files, isatty(STDERR_FILENO));
  if (why.empty()) why = same_files_fault(plans, files);
  if (!why.empty()) {
    refuse(why);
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
    if (std::string failure = write_new_file((staging.folder() / name).string(), as_bytes(text), 0600);
        !failure.empty())
      return refuse(failure);
  if (stop_signal()) {
    refuse(std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept");
    return stopped();
  }
  if (std::string failure = staging.commit(); !failure.empty()) return refuse(failure);
  std::printf("variants: %zu teams built and proven in %s\n", plans.size(), staging.out().c_str());
  return exit_ok;
}

}  // namespace variants
