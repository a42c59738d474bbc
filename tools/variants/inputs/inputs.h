// What a per-team build is made from: the list of teams, the answer pattern
// with its per-team positions, the key, and how a team's answer and rule
// seed follow from them.  Everything here refuses bad input with one line
// that names where it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "result.h"
#include <vector>

namespace variants {

struct Team {
  std::string name;
  std::size_t line;    // 1-based, in the teams file
  std::string folder;  // a plain folder name, from the line and a slug of the name
};

// Parses a teams file: one UTF-8 name a line, blank lines ignored, a
// byte-order mark at the start dropped.  Names are kept as written; two that
// fold to the same form (team_name_form) are refused as one team given twice.
program::Result<std::vector<Team>> parse_teams(std::string_view text);

// The form in which team names are compared, so that names a person reads
// as one are one: Unicode NFKC_Casefold (compatibility forms, case and
// default-ignorable characters such as U+200B set aside), then each run of
// white space as one space and none at either end.  `name` is valid UTF-8
// without NUL, as parse_teams has checked.
std::string team_name_form(std::string_view name);

// A folder name that no team name can turn into a path: the line number and
// the name's ASCII letters and digits, lower-cased, other runs as '-'.
std::string folder_for(std::string_view name, std::size_t line);

struct AnswerPattern {
  std::string text;                  // 42 bytes, '?' at the per-team positions
  std::vector<std::size_t> body_positions, tail_positions;
  double bits() const;
};

inline constexpr double minimum_pattern_bits = 48;

program::Result<AnswerPattern> parse_pattern(std::string_view text);

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t largest_key_size = 4096;

// Reads a key file whole: 32 to 4096 bytes, a regular file readable by its
// owner alone.  A longer file is refused rather than cut, and a FIFO or a
// device is refused without waiting on it (program::InputFile).
program::Result<std::string> read_key(const std::string& path);

// Writes a new key from the kernel's random source, mode 0600; never over
// an existing file.
program::Result<program::Done> write_new_key(const std::string& path);

// A team's answer and rule seed: HMAC-SHA256 under the key of the team's
// name, with separate inputs for the two, mapped onto the alphabets without
// bias.
std::string answer_for(const AnswerPattern& answer_pattern, std::string_view key, std::string_view name);
std::uint64_t seed_for(std::string_view key, std::string_view name);

// The body alphabet of a per-team position: 0-9 A-Z a-z _.
inline constexpr std::string_view body_alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
inline constexpr std::string_view tail_alphabet = "0123456789";

}  // namespace variants
