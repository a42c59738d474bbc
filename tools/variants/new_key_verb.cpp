// variants new-key: the key from which variants build draws every team's
// answer and rule seed.
#include "variants/command_line.h"
#include "variants/inputs/inputs.h"
#include "variants/verbs.h"

namespace variants {

int new_key_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (options.positional.size() != 1) return usage("new-key needs one KEYFILE");
  auto written = inputs::write_new_key(options.positional.front());
  return written ? exit_ok : refuse(written.error().message);
}

}  // namespace variants
