// variants submission: one submission judged from the key alone, for a
// platform that checks a submission without making any file: whose flag
// it is, or whose file would accept it, among every challenge's identities.
// Nothing is written but the verdict on standard output.
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>

#include "program/files.h"
#include "variants/command_line.h"
#include "variants/inputs/key.h"
#include "variants/trace/challenges.h"
#include "variants/trace/submission.h"
#include "variants/verbs.h"

namespace variants {
namespace {

using Verdict = trace::Judgement::Verdict;

// Far more than 15,000 identities take.
constexpr std::size_t submission_limit = 64 << 20;

// A submission that cannot be judged exits 2 with its one line, as a wrong
// command line does: a platform reads every status but 0, which always
// carries a verdict, as no verdict.
int cannot_judge(const std::string& why) {
  variants_program().refuse(why);
  return program::exit_usage;
}

}  // namespace

int submission_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--key"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.positional.empty())
    return usage("submission reads the submission on standard input, not from " + options.positional.front());
  if (!options.has("--key")) return usage("submission needs --key");

  auto text = program::read_file("-", submission_limit, program::Pipes::allowed);
  if (!text) return cannot_judge(text.error().message);
  auto submission = trace::parse_submission(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!submission) return cannot_judge("standard input: " + submission.error().message);
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return cannot_judge(key.error().message);
  inputs::DerivationKey derivation(*key);
  OPENSSL_cleanse(key->data(), key->size());

  trace::Judgement judged = trace::judge(*submission, derivation);
  static const char* const verdicts[] = {"flag", "accepted", "none"};
  nlohmann::ordered_json said;
  said["verdict"] = verdicts[static_cast<int>(judged.verdict)];
  said["challenge"] = judged.challenge ? nlohmann::ordered_json(judged.challenge->name) : nullptr;
  said["identity"] = judged.identity ? nlohmann::ordered_json(judged.identity->name) : nullptr;
  said["exact"] = judged.exact;
  std::printf("%s\n", said.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return std::fflush(stdout) == 0 ? exit_ok : cannot_judge("cannot write the verdict to standard output");
}

}  // namespace variants
