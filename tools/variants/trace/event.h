// The teams of one event that trace searches: those of one or more of its
// manifests, or the identities a platform records for its challenges, each
// plan derived again under the key; each team named as a person tells it
// apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "program/result.h"
#include "variants/inputs/key.h"
#include "variants/records/team_record.h"
#include "variants/trace/challenges.h"

namespace variants::trace {

// A team of one of the event's sources.
struct Team {
  const records::TeamRecord* record;
  const std::string* source;  // its manifest's path as given, or its challenge's name
  std::size_t index;          // its place among that source's teams
};

struct Event {
  enum class Sources { manifests, challenges } of = Sources::manifests;
  std::vector<std::string> sources;
  std::vector<std::vector<records::TeamRecord>> records;  // by source
  std::vector<Team> teams;                                // every source's, in order
};

// Reads every manifest.  A team built into two of them (the same name,
// answer and seed) is one team, kept from the first; two teams of
// different manifests that share an answer, a rule seed or a file's
// SHA-256 are refused, as they are within one manifest, since trace would
// otherwise name whichever came first.
program::Result<Event> read_manifests(const std::vector<std::string>& paths);

// Every challenge's identities, each a team whose plan is derived under the
// key as `variants team` derives it, with the digests recorded for it.  Two
// that share an answer, a rule seed or a digest are refused, as in manifests.
program::Result<Event> event_of(const Challenges& challenges, inputs::DerivationKey& key);

// The records of the named challenge's identities that have both digests,
// each line and folder as a build of the challenge's identities gives them:
// the manifest of their files.  Refused as event_of refuses.
program::Result<std::vector<records::TeamRecord>> recorded_files(const Challenges& challenges, const std::string& name,
                                                                 inputs::DerivationKey& key);

// "team 'NAME' (line N, folder F)", and the manifest when there are several:
// names that read alike on a terminal are told apart by the rest.  An
// identity of a challenge: "team 'NAME' (challenge 'C')".
std::string named(const Team& team, const Event& event);

// "of this manifest", "of these N manifests", "of these N challenges".
std::string of_the_event(const Event& event);

}  // namespace variants::trace
