// variants: checkers for any answer, from one stripped base checker.
//
// Each verb parses its own options; the table below is the whole command
// line.  Exit statuses are those of program.h, and trace's own 3.
#include <openssl/crypto.h>
#include <signal.h>

#include <string>
#include <vector>

#include "variants/command_line.h"
#include "variants/verbs.h"

namespace {

using namespace variants;

struct Verb {
  const char* name;
  const char* usage;
  const char* help;  // what its --help says after the usage: what it does, and each option
  int (*run)(const std::vector<std::string>& args);
};

const Verb verbs[] = {
    {"stamp",
     "variants stamp (--answer TEXT | --answer-env NAME | --answer-file PATH) [--rule-seed N]\n"
     "               [--from CHECKER] --out FILE [--archive FILE]",
     "Writes one proven checker for one answer, stamped into the base checker.\n"
     "The answer (4 lower-case letters and '{', 32 printable bytes other than\n"
     "space, 4 digits and '}') comes from exactly one of:\n"
     "  --answer TEXT       the answer itself (it shows in the process list)\n"
     "  --answer-env NAME   the environment variable NAME\n"
     "  --answer-file PATH  a file, '-' for standard input; a trailing LF or CRLF\n"
     "                      is not part of the answer\n"
     "Options:\n"
     "  --rule-seed N       the rule's seed, an unsigned 64-bit number; by default\n"
     "                      one drawn from the answer, so that an answer always\n"
     "                      gives the same file\n"
     "  --from CHECKER      the base checker: a stripped checker of this project;\n"
     "                      by default the one carried inside variants\n"
     "  --out FILE          where the checker is written, mode 0755\n"
     "  --archive FILE      its checker.tar.gz too, as the player's package has it\n",
     stamp_verb},
    {"build", "variants build --teams TEAMS --key KEYFILE --pattern PATTERN --out OUT [--from CHECKER] [--jobs N]",
     "Makes one proven checker per team, each stamped into the base checker for\n"
     "an answer and a rule seed drawn by HMAC-SHA256 of the team's name under the\n"
     "key, and writes them with the manifest of every team's answer into OUT.\n"
     "  --teams TEAMS       one UTF-8 team name a line; blank lines are ignored\n"
     "  --key KEYFILE       the event's key, made by variants new-key\n"
     "  --pattern PATTERN   the teams' answers: an answer of the usual form where\n"
     "                      each ? differs per team; a ? in the body takes one of\n"
     "                      0-9 A-Z a-z _, one in the tail a digit, and the lead\n"
     "                      has none; the ? must give at least 48 bits (9 in the\n"
     "                      body give 53)\n"
     "  --out OUT           the folder to make, which must not exist: one folder a\n"
     "                      team, manifest.json, manifest.csv and SHA256SUMS\n"
     "  --from CHECKER      the base checker; by default the one carried inside\n"
     "                      variants\n"
     "  --jobs N            teams stamped and proven at once, 1 to 9999; by default\n"
     "                      as many as the cores this process may run on\n",
     build_verb},
    {"team", "variants team --key KEYFILE --pattern PATTERN --identity IDENTITY [--out OUT] [--from CHECKER]",
     "One team's answer, or its proven files, exactly as variants build derives\n"
     "and makes them for a team of that name: for a platform that makes each\n"
     "team's file when the team first asks for it.\n"
     "  --key KEYFILE       the event's key, made by variants new-key\n"
     "  --pattern PATTERN   the teams' answers, as variants build takes it\n"
     "  --identity IDENTITY the team's name, as a line of the teams file holds it\n"
     "                      (a platform's ids, such as ctfd:c3:t7)\n"
     "  --out OUT           the folder to make, which must not exist: the team's\n"
     "                      checker and checker.tar.gz, byte for byte those of\n"
     "                      variants build; their SHA-256 are printed as one JSON\n"
     "                      object.  Without it the team's answer is printed\n"
     "  --from CHECKER      the base checker; by default the one carried inside\n"
     "                      variants\n",
     team_verb},
    {"trace",
     "variants trace (--manifest MANIFEST [--manifest MANIFEST...] | --key KEYFILE --records RECORDS)\n"
     "               [--json] (FILE | --answer-env NAME | --answer-file PATH | --answer TEXT)",
     "Prints the team a leaked file or a submitted answer belongs to, with its\n"
     "line in the teams file and its folder: NAME (line N, folder F), or with its\n"
     "challenge: NAME (challenge 'C').\n"
     "  --manifest MANIFEST the manifest.json variants build wrote; again for each\n"
     "                      further build (late teams), searched together\n"
     "  --key KEYFILE       the event's key, with --records: each identity's answer\n"
     "                      and rule are derived again, as variants team derives them\n"
     "  --records RECORDS   a platform's record of its challenges as JSON, '-' for\n"
     "                      standard input: each one's name, pattern and\n"
     "                      identities, with their files' SHA-256 where recorded\n"
     "  --json              one JSON object on stdout instead: verdict (team,\n"
     "                      near-miss or none), team, line, folder, manifest (or\n"
     "                      challenge) and evidence\n"
     "  FILE                a checker, or an archive or compression holding it\n"
     "                      (gzip, bzip2, xz, tar, zip; 8 levels at most), '-' for\n"
     "                      standard input, found by its SHA-256, else by its rule's\n"
     "                      constants or the body it accepts; one line on stderr\n"
     "                      says how a changed copy differs from the team's file\n"
     "An answer as a player submitted it (white space around it is ignored, as\n"
     "the checker ignores it) comes from exactly one of:\n"
     "  --answer-env NAME   the environment variable NAME\n"
     "  --answer-file PATH  a file, '-' for standard input\n"
     "  --answer TEXT       the answer itself (it shows in the process list)\n"
     "Exit status 0: the team's; status 3: a team's file accepts the answer but it\n"
     "is not that team's flag (an input built from the file, not the flag);\n"
     "status 1: no team's, or refused.\n",
     trace_verb},
    {"submission", "variants submission --key KEYFILE",
     "Judges one submission from the key alone, making no file and writing\n"
     "nothing: standard input holds one JSON object, a platform's record of its\n"
     "challenges (the records trace takes) with \"submission\", the text\n"
     "submitted, and \"submitter\": {\"challenge\", \"identity\"}.  Prints one\n"
     "JSON object: verdict (flag: the token the checker reads is that\n"
     "identity's answer; accepted: that identity's file accepts it, but it is\n"
     "not its answer; none), challenge, identity and exact (the submission,\n"
     "white space around it aside, is that token).  The submitter's flag comes\n"
     "first, then another identity's, then what the submitter's file accepts,\n"
     "then what another's does.\n"
     "  --key KEYFILE       the event's key, made by variants new-key\n"
     "Exit status 0 with a verdict; status 2 with one line when the submission\n"
     "cannot be judged.\n",
     submission_verb},
    {"manifest", "variants manifest --key KEYFILE --records RECORDS --challenge NAME",
     "Prints the manifest of one challenge's identities whose two files' SHA-256\n"
     "are recorded, exactly as variants build writes manifest.json for them (in\n"
     "the order the records give them), for trace to read.  It holds their\n"
     "answers: nothing is written but standard output.\n"
     "  --key KEYFILE       the event's key, made by variants new-key\n"
     "  --records RECORDS   the platform's record of its challenges, the records\n"
     "                      trace takes; '-' for standard input\n"
     "  --challenge NAME    the challenge whose identities are given\n",
     manifest_verb},
    {"new-key", "variants new-key KEYFILE",
     "Writes a new key for variants build into KEYFILE: 32 random bytes from the\n"
     "kernel, mode 0600.  An existing file is never replaced.\n",
     new_key_verb},
};

// The verb main runs, whose usage and --help the verb's own refusals show.
const Verb* running = nullptr;

std::string usage_text() {
  std::string text;
  for (const Verb& verb : verbs) text += std::string(text.empty() ? "usage: " : "       ") + verb.usage + "\n";
  return text +
         "       variants --version\n"
         "Each verb's options: variants VERB --help\n";
}

program::Program verb_as_program(const Verb& verb) {
  std::string usage = std::string("usage: ") + verb.usage + "\n";
  return {"variants", usage + "Run 'variants " + verb.name + " --help' for what each option does.\n",
          usage + "\n" + verb.help};
}

}  // namespace

const program::Program& variants::variants_program() {
  static const program::Program variants("variants", usage_text());
  return variants;
}

const program::Program& variants::verb_program() {
  static const std::vector<program::Program> each = [] {
    std::vector<program::Program> programs;
    for (const Verb& verb : verbs) programs.push_back(verb_as_program(verb));
    return programs;
  }();
  return running ? each[running - verbs] : variants_program();
}

namespace {

int run(int argc, char** argv) {
  // A host's openssl.cnf must not change what the key derivation does.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A checker that exits before reading its input must not end us.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage("no verb given");
  std::string name = argv[1];
  if (name == "--help" || name == "-h") return help();
  if (name == "--version") return variants_program().version();
  std::vector<std::string> args(argv + 2, argv + argc);
  // A verb's --version is the program's.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--version") return variants_program().version();
  }
  for (const Verb& verb : verbs)
    if (name == verb.name) {
      running = &verb;
      return verb.run(args);
    }
  return usage("unknown verb " + name);
}

}  // namespace

int main(int argc, char** argv) {
  return program::start(variants::variants_program(), [&] { return run(argc, argv); });
}
