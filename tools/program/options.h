// The option parser every program uses for its own options: "--name VALUE",
// "--name=VALUE" and flags, "--help" always known, "--" ending the options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"

namespace program {

struct KnownOption {
  std::string name;  // "--out"
  bool takes_value = true;
  bool repeatable = false;  // may be given more than once: every value is kept, in order
};

struct ParsedOptions {
  std::map<std::string, std::string>
      values;  // options given, with their value ("" for a flag); a repeatable one's first
  std::map<std::string, std::vector<std::string>> repeated;  // a repeatable option's values, in order
  std::vector<std::string> positional;
  bool help = false;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& at(const std::string& name) const { return values.at(name); }
  // Every value of a repeatable option, none when it is not given.
  std::vector<std::string> all(const std::string& name) const {
    auto found = repeated.find(name);
    return found == repeated.end() ? std::vector<std::string>{} : found->second;
  }
};

// Parses a program's (or a verb's) arguments against its options, or says what is wrong
// with them: an unknown option, one given twice that is not repeatable, a
// missing value.  "--help" is
// always known; "--" ends the options.
Result<ParsedOptions> parse_options(const std::vector<std::string>& args, const std::vector<KnownOption>& known);

// A decimal unsigned 64-bit number, nothing else: digits only (no sign,
// space or base prefix), leading zeros allowed and read as decimal, so
// "010" is ten.  Every seed and count a program or the build reads goes
// through here; cmake/Answer.cmake checks RULE_SEED the same way.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace program
