#include "program/options.h"

namespace program {

Result<ParsedOptions> parse_options(const std::vector<std::string>& args, const std::vector<KnownOption>& known) {
  ParsedOptions parsed;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help") {
      parsed.help = true;
      continue;
    }
    std::string name = arg, value;
    bool inline_value = false;
    if (std::size_t equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inline_value = true;
    }
    const KnownOption* option = nullptr;
    for (const KnownOption& candidate : known)
      if (candidate.name == name) option = &candidate;
    if (!option) {
      return Error{"unknown option " + name};
    }
    if (parsed.has(name) && !option->repeatable) {
      return Error{name + " is given twice"};
    }
    if (option->takes_value && !inline_value) {
      if (i + 1 >= args.size()) {
        return Error{name + " needs a value"};
      }
      value = args[++i];
    } else if (!option->takes_value && inline_value) {
      return Error{name + " takes no value"};
    }
    if (option->repeatable) parsed.repeated[name].push_back(value);
    parsed.values.emplace(name, value);
  }
  return parsed;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace program
