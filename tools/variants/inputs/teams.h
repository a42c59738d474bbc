// The teams of a per-team build: the teams file, the form in which two names
// are one team, and the folder each team's files go into.  Everything here
// refuses bad input with one line that names where it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace variants::inputs {

struct Team {
  std::string name;
  std::size_t line;    // 1-based, in the teams file
  std::string folder;  // a plain folder name, from the line and a slug of the name
};

// Parses a teams file: one UTF-8 name a line, blank lines ignored, a
// byte-order mark at the start dropped.  Names are kept as written; two that
// fold to the same form (team_name_form) are refused as one team given twice.
program::Result<std::vector<Team>> parse_teams(std::string_view text);

// A platform's identity (such as ctfd:c3:t7) as a teams file would hold it
// on a line of its own, at `line`: one line, a byte-order mark before it
// dropped, checked as every team's name is; with its form, for a caller
// that compares identities.
struct Identity {
  Team team;
  std::string form;  // team_name_form(team.name)
};
program::Result<Identity> parse_identity(std::string_view text, std::size_t line = 1);

// The form in which team names are compared, so that names a person reads
// as one are one: Unicode NFKC_Casefold (compatibility forms, case and
// default-ignorable characters such as U+200B set aside), then each run of
// white space as one space and none at either end.  `name` is valid UTF-8
// without NUL, as parse_teams has checked.
std::string team_name_form(std::string_view name);

// A folder name that no team name can turn into a path: the line number and
// the name's ASCII letters and digits, lower-cased, other runs as '-'.
std::string folder_for(std::string_view name, std::size_t line);

}  // namespace variants::inputs
