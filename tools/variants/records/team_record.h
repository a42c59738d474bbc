// One team of a per-team build: what it was planned to get (its answer and
// rule seed) and the two files made for it, each by its path under OUT and
// its SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/archive.h"
#include "variants/inputs/inputs.h"

namespace variants::records {

struct TeamPlan {
  inputs::Team team;
  std::string answer;
  std::uint64_t seed = 0;
};

// A file a build makes for a team; its name inside the team folder is
// package::checker_file_name or package::archive_file_name.
struct TeamFile {
  std::string path;    // under OUT: the team's folder, then the file's name
  std::string sha256;  // 64 lower-case hex digits once the file is made
};

struct TeamRecord {
  TeamPlan plan;
  TeamFile checker, archive;
};

// The record of a plan before its files are made: their paths, no digests yet.
TeamRecord record_of(TeamPlan plan);

// "team 'NAME' (line N)", as every failure of a team names it.
std::string name_of(const TeamPlan& plan);

}  // namespace variants::records
