// variants' command line: its exit statuses, the one way a verb refuses,
// and the option parser every verb uses for its own options.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace variants {

// Exit statuses; a run ended by a signal exits with 128 + the signal.
enum Exit : int {
  exit_ok = 0,
  exit_refused = 1,            // the input was refused: one line on stderr says why
  exit_usage = 2,              // the command line was wrong: the usage on stderr
  exit_accepted_not_flag = 3,  // trace: a team's file accepts the input, but it is not that team's flag
};

// Writes "variants: MESSAGE" on stderr; returns exit_refused.
int refuse(const std::string& message);

struct KnownOption {
  std::string name;  // "--out"
  bool takes_value = true;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // options given, with their value ("" for a flag)
  std::vector<std::string> positional;
  bool help = false;
  std::string error;  // a usage error: an unknown or repeated option, a missing value

  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& at(const std::string& name) const { return values.at(name); }
};

// Parses a verb's arguments against its options.  "--help" is always known;
// "--" ends the options.
ParsedOptions parse_options(const std::vector<std::string>& args, const std::vector<KnownOption>& known);

// A decimal unsigned 64-bit number, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace variants
