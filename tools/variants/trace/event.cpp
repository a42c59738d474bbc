/*
 * Gathers the teams of an event into one list, from manifest files or from a platform's
 * challenges, and words how a team and the event are named in messages. read_manifests and
 * event_of each fill sources and records in step, one entry per source, then hand the event to
 * indexed, which builds teams and refuses clashes. Each Team points into the event's own sources
 * and records, so those vectors must be complete before indexing and must not grow or be copied
 * away from afterwards. Moving the Event keeps the pointers good, as the vectors' storage moves
 * with it.
 */
#include "variants/trace/event.h"

#include <iterator>
#include <map>
#include <utility>

#include "program/files.h"
#include "variants/records/manifest.h"
#include "variants/team_file/real_steps.h"

namespace variants::trace {

using program::Error;
using program::Result;
namespace {

constexpr std::size_t manifest_limit = 256 << 20;

// The event's teams, from its records: a team given twice (the same name,
// answer and seed) is one, two that share an answer, a seed or a digest are
// refused.  A digest not recorded is no digest to share.
Result<Event> indexed(Event event) {
  // Each map leads from a key to a position in event.teams. Checker and archive digests share one
  // map, so a checker of one team with the digest of another's archive is a clash too.
  std::map<std::string, std::size_t> by_answer, by_seed, by_digest;
  auto where = [&](const Team& team) {
    return event.of == Event::Sources::manifests
               ? *team.source + ": teams[" + std::to_string(team.index) + "] ('" + team.record->plan.team.name + "')"
               : "challenge '" + *team.source + "': identities[" + std::to_string(team.index) + "] ('" +
                     team.record->plan.team.name + "')";
  };
  const char* again = event.of == Event::Sources::manifests ? "give the manifests of one event, each team once"
                                                            : "give each identity once";
  for (std::size_t m = 0; m < event.sources.size(); ++m)
    for (const records::TeamRecord& record : event.records[m]) {
      // The record is a reference into this vector's storage, so the pointer difference is its
      // place in the source.
      Team team{&record, &event.sources[m], static_cast<std::size_t>(&record - event.records[m].data())};
      const std::string seed = std::to_string(record.plan.seed);
      auto same = [&](const std::map<std::string, std::size_t>& seen, const std::string& key) -> const Team* {
        auto found = seen.find(key);
        return found == seen.end() ? nullptr : &event.teams[found->second];
      };
      // This must come before the clash checks, which would otherwise refuse a repeated team for
      // its answer. The repeat is left out of teams but stays in records.
      if (const Team* earlier = same(by_answer, record.plan.answer);
          earlier && earlier->record->plan.team.name == record.plan.team.name &&
          earlier->record->plan.seed == record.plan.seed)
        continue;
      std::pair<std::map<std::string, std::size_t>*, std::string> keys[] = {{&by_answer, record.plan.answer},
                                                                            {&by_seed, seed},
                                                                            {&by_digest, record.checker.sha256},
                                                                            {&by_digest, record.archive.sha256}};
      const char* what[] = {"an answer", "a rule seed", "a SHA-256", "a SHA-256"};
      // All four keys are checked before one is stored, so a team is never compared with itself.
      for (std::size_t k = 0; k < std::size(keys); ++k)
        if (const Team* earlier = same(*keys[k].first, keys[k].second))
          return Error{where(*earlier) + " and " + where(team) + " share " + what[k] + ": " + again};
      // The size is the position the team takes in the push_back below. Empty keys are not stored,
      // so a lookup of an unrecorded digest finds nothing.
      for (auto& [seen, key] : keys)
        if (!key.empty()) seen->emplace(key, event.teams.size());
      event.teams.push_back(team);
    }
  return event;
}

}  // namespace

std::string named(const Team& team, const Event& event) {
  const records::TeamPlan& plan = team.record->plan;
  if (event.of == Event::Sources::challenges) return "team '" + plan.team.name + "' (challenge '" + *team.source + "')";
  std::string out =
      "team '" + plan.team.name + "' (line " + std::to_string(plan.team.line) + ", folder " + plan.team.folder;
  // The source is added only when there are several, since with one it would tell no teams apart.
  if (event.sources.size() > 1) out += ", of " + *team.source;
  return out + ")";
}

std::string of_the_event(const Event& event) {
  std::string count = std::to_string(event.sources.size());
  if (event.of == Event::Sources::challenges)
    return event.sources.size() == 1 ? "of this challenge" : "of these " + count + " challenges";
  return event.sources.size() == 1 ? "of this manifest" : "of these " + count + " manifests";
}

Result<Event> read_manifests(const std::vector<std::string>& paths) {
  Event event;
  event.sources = paths;
  for (const std::string& path : paths) {
    auto text = program::read_file(path, manifest_limit);
    if (!text) return text.error();
    auto parsed = records::parse_manifest_json(*text);
    // The parser is given text alone, so the path is put in front here.
    if (!parsed) return Error{path + ": " + parsed.error().message};
    event.records.push_back(*std::move(parsed));
  }
  return indexed(std::move(event));
}

Result<Event> event_of(const Challenges& challenges, inputs::DerivationKey& key) {
  Event event;
  event.of = Event::Sources::challenges;
  for (const Challenge& challenge : challenges) {
    event.sources.push_back(challenge.name);
    // The reference holds only until the next challenge's emplace_back, which may move the outer
    // vector's elements. The local name does not hide the namespace in records::record_of, as a
    // name before :: is looked up among namespaces and types.
    std::vector<records::TeamRecord>& records = event.records.emplace_back();
    records.reserve(challenge.identities.size());
    for (const Identity& identity : challenge.identities) {
      records.push_back(records::record_of(team_file::plan_for(challenge.pattern, key, identity.team)));
      // Digests are taken from the challenge as recorded, and may be empty; the rest of the record
      // comes from the derived plan.
      records.back().checker.sha256 = identity.checker_sha256;
      records.back().archive.sha256 = identity.archive_sha256;
    }
  }
  return indexed(std::move(event));
}

Result<std::vector<records::TeamRecord>> recorded_files(const Challenges& challenges, const std::string& name,
                                                        inputs::DerivationKey& key) {
  const Challenge* named = nullptr;
  for (const Challenge& challenge : challenges)
    if (challenge.name == name) named = &challenge;
  if (!named) return Error{"no challenge is named '" + name + "'"};
  Challenge with_files{named->name, named->pattern, {}};
  // An identity with one digest of the two is left out, as is one with none.
  for (const Identity& identity : named->identities)
    if (!identity.checker_sha256.empty() && !identity.archive_sha256.empty()) with_files.identities.push_back(identity);
  // Only this challenge is derived, so a clash with an identity of another challenge is not
  // noticed here.
  auto event = event_of({with_files}, key);
  if (!event) return event.error();
  // event_of adds a records vector for each challenge, even one with no identities, so front()
  // exists and may be empty. The event's teams point into what is moved out, and end with the
  // event.
  return std::move(event->records.front());
}

}  // namespace variants::trace
