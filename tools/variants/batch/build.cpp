#include "build.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "files.h"
#include "manifest.h"
#include "staging.h"

namespace variants {
namespace {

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

Error stopped() { return Error{std::string("stopped by ") + strsignal(stop_signal()) + "; nothing was kept"}; }

// Every team's plan, refused when two teams would get the same answer: one
// team's file would then accept the other's flag.
Result<std::vector<TeamPlan>> plan_teams(const std::vector<Team>& teams, std::string_view key,
                                         const BuildSteps& steps) {
  std::vector<TeamPlan> plans;
  std::map<std::string, std::size_t> by_answer;
  for (const Team& team : teams) {
    TeamPlan plan = steps.derive(team, key);
    auto [other, inserted] = by_answer.emplace(plan.answer, team.line);
    if (!inserted)
      return Error{"the teams on lines " + std::to_string(other->second) + " and " + std::to_string(team.line) +
                   " would get the same answer; give the pattern more '?' positions"};
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

Result<Built> build_teams(BuildRequest request, const BuildSteps& steps) {
  auto planned = plan_teams(request.teams, request.key, steps);
  OPENSSL_cleanse(request.key.data(), request.key.size());
  if (!planned) return planned.error();
  const std::vector<TeamPlan>& plans = *planned;

  // From here on a stop is noted rather than fatal, so the working folder
  // is always removed.
  note_stop_signals();
  auto staged = Staging::begin(request.out);
  if (!staged) return staged.error();
  Staging& staging = *staged;
  if (stop_signal()) return stopped();

  std::vector<TeamFiles> files;
  unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(request.jobs, plans.size()));
  auto built = run_batch(plans, staging.folder(), jobs, steps.batch, files, request.status_line);
  if (built) built = check_files_differ(plans, files);
  if (!built) return built.error();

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
      return written.error();
  if (stop_signal()) return stopped();
  if (auto committed = staging.commit(); !committed) return committed.error();
  return Built{plans.size(), staging.out()};
}

}  // namespace variants
