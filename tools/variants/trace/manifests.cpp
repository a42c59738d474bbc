/*
 * Loads the manifests and flattens their records into one list of teams, refusing teams that could
 * not be told apart by answer, seed or digest. A Team owns nothing: it points into the `records`
 * and `paths` of the same Manifests, so those are filled before the first Team is made and must
 * not change afterwards. Moving a Manifests keeps the pointers good, since the vectors' elements
 * stay put, but the teams of a copy would still point into the one copied.
 */
#include "variants/trace/manifests.h"

#include <iterator>
#include <map>
#include <utility>

#include "program/files.h"
#include "variants/records/manifest.h"

namespace variants::trace {

using program::Error;
using program::Result;
namespace {

constexpr std::size_t manifest_limit = 256 << 20;

}  // namespace

std::string named(const Team& team, const Manifests& manifests) {
  const records::TeamPlan& plan = team.record->plan;
  std::string out =
      "team '" + plan.team.name + "' (line " + std::to_string(plan.team.line) + ", folder " + plan.team.folder;
  if (manifests.paths.size() > 1) out += ", of " + *team.manifest;
  return out + ")";
}

std::string of_the_manifests(const Manifests& manifests) {
  return manifests.paths.size() == 1 ? "of this manifest"
                                     : "of these " + std::to_string(manifests.paths.size()) + " manifests";
}

Result<Manifests> read_manifests(const std::vector<std::string>& paths) {
  Manifests manifests;
  manifests.paths = paths;
  for (const std::string& path : paths) {
    auto text = program::read_file(path, manifest_limit);
    if (!text) return text.error();
    auto parsed = records::parse_manifest_json(*text);
    if (!parsed) return Error{path + ": " + parsed.error().message};
    manifests.records.push_back(*std::move(parsed));
  }
  // Values already seen, each with its team's index in manifests.teams. Indices rather than
  // pointers, because that vector may reallocate as it grows.
  std::map<std::string, std::size_t> by_answer, by_seed, by_digest;
  auto where = [](const Team& team) {
    return *team.manifest + ": teams[" + std::to_string(team.index) + "] ('" + team.record->plan.team.name + "')";
  };
  for (std::size_t m = 0; m < paths.size(); ++m)
    for (const records::TeamRecord& record : manifests.records[m]) {
      // The index counts within the team's own manifest, not in manifests.teams.
      Team team{&record, &manifests.paths[m], static_cast<std::size_t>(&record - manifests.records[m].data())};
      const std::string seed = std::to_string(record.plan.seed);
      auto same = [&](const std::map<std::string, std::size_t>& seen, const std::string& key) -> const Team* {
        auto found = seen.find(key);
        return found == seen.end() ? nullptr : &manifests.teams[found->second];
      };
      // Must come before the checks below, which would refuse the repeated team for sharing its
      // own answer.
      if (const Team* earlier = same(by_answer, record.plan.answer);
          earlier && earlier->record->plan.team.name == record.plan.team.name &&
          earlier->record->plan.seed == record.plan.seed)
        continue;
      // Checker and archive digests share one map, so one team's checker matching another's
      // archive is refused too.
      std::pair<std::map<std::string, std::size_t>*, std::string> keys[] = {{&by_answer, record.plan.answer},
                                                                            {&by_seed, seed},
                                                                            {&by_digest, record.checker.sha256},
                                                                            {&by_digest, record.archive.sha256}};
      const char* what[] = {"an answer", "a rule seed", "a SHA-256", "a SHA-256"};
      for (std::size_t k = 0; k < std::size(keys); ++k)
        if (const Team* earlier = same(*keys[k].first, keys[k].second))
          return Error{where(*earlier) + " and " + where(team) + " share " + what[k] +
                       ": give the manifests of one event, each team once"};
      // Entered only after all four checks, so a record is never compared with itself. The size
      // before push_back is the index the team is about to get: 0 for the first.
      for (auto& [seen, key] : keys) seen->emplace(key, manifests.teams.size());
      manifests.teams.push_back(team);
    }
  return manifests;
}

}  // namespace variants::trace
