// variants manifest: the manifest of one challenge's identities that have
// files, from the key and the digests a platform recorded, in the form
// `variants build` writes manifest.json (and trace --manifest reads).
// Written to standard output alone: it holds every such identity's answer.
#include <openssl/crypto.h>
#include <unistd.h>

#include "program/files.h"
#include "variants/command_line.h"
#include "variants/inputs/key.h"
#include "variants/records/manifest.h"
#include "variants/trace/challenges.h"
#include "variants/trace/event.h"
#include "variants/verbs.h"

namespace variants {

int manifest_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--key"}, {"--records"}, {"--challenge"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty())
    return usage("manifest takes no file without an option: " + options.positional.front());
  for (const char* required : {"--key", "--records", "--challenge"})
    if (!options.has(required)) return usage(std::string("manifest needs ") + required);

  auto challenges = trace::read_challenges(options.at("--records"));
  if (!challenges) return refuse(challenges.error().message);
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return refuse(key.error().message);
  inputs::DerivationKey derivation(*key);
  OPENSSL_cleanse(key->data(), key->size());
  auto files = trace::recorded_files(*challenges, options.at("--challenge"), derivation);
  if (!files) return refuse(files.error().message);
  std::string manifest = records::manifest_json(*files);
  auto written = program::write_all(STDOUT_FILENO, program::as_bytes(manifest));
  OPENSSL_cleanse(manifest.data(), manifest.size());
  if (!written) return refuse("standard output: " + written.error().message);
  return exit_ok;
}

}  // namespace variants
