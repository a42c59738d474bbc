// The teams trace searches: those of one or more manifests of one event,
// each named as a person tells it apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "program/result.h"
#include "variants/records/team_record.h"

namespace variants::trace {

// A team of one of the manifests given.
struct Team {
  const records::TeamRecord* record;
  const std::string* manifest;  // its path, as given
  std::size_t index;            // its place in that manifest's teams
};

struct Manifests {
  std::vector<std::string> paths;
  std::vector<std::vector<records::TeamRecord>> records;  // by manifest
  std::vector<Team> teams;                                // every manifest's, in order
};

// Reads every manifest.  A team built into two of them (the same name,
// answer and seed) is one team, kept from the first; two teams of
// different manifests that share an answer, a rule seed or a file's
// SHA-256 are refused, as they are within one manifest, since trace would
// otherwise name whichever came first.
program::Result<Manifests> read_manifests(const std::vector<std::string>& paths);

// "team 'NAME' (line N, folder F)", and the manifest when there are several:
// names that read alike on a terminal are told apart by the rest.
std::string named(const Team& team, const Manifests& manifests);

// "of this manifest", or "of these N manifests".
std::string of_the_manifests(const Manifests& manifests);

}  // namespace variants::trace
