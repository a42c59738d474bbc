// variants: checkers for any answer, from one stripped template checker.
//
// Each verb parses its own options; the table below is the whole command
// line.  Exit statuses are those of program.h.
#include <openssl/crypto.h>
#include <signal.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "verbs.h"

namespace {

using namespace variants;

struct Verb {
  const char* name;
  const char* usage;
  int (*run)(const std::vector<std::string>& args);
};

const Verb verbs[] = {
    {"stamp",
     "variants stamp (--answer TEXT | --answer-env NAME | --answer-file PATH) [--rule-seed N]\n"
     "               [--from CHECKER] --out FILE [--archive FILE]",
     stamp_verb},
    {"build",
     "variants build --teams TEAMS --key KEYFILE --template PATTERN --out OUT [--from CHECKER] [--jobs N]",
     build_verb},
    {"trace", "variants trace --manifest OUT/manifest.json (FILE | --answer TEXT)", trace_verb},
    {"new-key", "variants new-key KEYFILE", new_key_verb},
};

std::string usage_text() {
  std::string text;
  for (const Verb& verb : verbs) text += std::string(text.empty() ? "usage: " : "       ") + verb.usage + "\n";
  return text;
}

}  // namespace

const program::Program& variants::variants_program() {
  static const program::Program variants("variants", usage_text());
  return variants;
}

int main(int argc, char** argv) {
  // A host's openssl.cnf must not change what the key derivation does.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A checker that exits before reading its input must not end us.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage("no verb given");
  std::string name = argv[1];
  if (name == "--help" || name == "-h") return help();
  if (name == "--version") return variants_program().version();
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Verb& verb : verbs)
    if (name == verb.name) return verb.run(args);
  return usage("unknown verb " + name);
}
