// variants trace: which team a leaked file or a submitted answer belongs to,
// among the teams of an event's manifests or of a platform's records.
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>

#include "variants/answer_source.h"
#include "variants/command_line.h"
#include "variants/inputs/key.h"
#include "variants/trace/challenges.h"
#include "variants/trace/event.h"
#include "variants/trace/trace.h"
#include "variants/verbs.h"

namespace variants {
namespace {

using trace::Event;
using trace::Kind;
using trace::Verdict;

// trace's own status: a team's file accepts the input, but it is not that
// team's flag (a solver's near miss, not a leak).
constexpr int exit_accepted_not_flag = 3;

// The verdict as a person reads it (the team's name and where it stands) or
// as one JSON object, its line on stderr, and the status it exits with.
int say(const Verdict& verdict, const Event& event, bool json) {
  if (!verdict.line.empty()) std::fprintf(stderr, "variants: %s\n", verdict.line.c_str());
  if (json) {
    static const char* const kinds[] = {"team", "near-miss", "none"};
    nlohmann::ordered_json record;
    record["verdict"] = kinds[static_cast<int>(verdict.kind)];
    if (verdict.team) {
      const records::TeamPlan& plan = verdict.team->record->plan;
      record["team"] = plan.team.name;
      record["line"] = plan.team.line;
      record["folder"] = plan.team.folder;
    }
    if (event.of == Event::Sources::challenges)
      record["challenge"] = verdict.team ? nlohmann::ordered_json(*verdict.team->source) : nullptr;
    else
      record["manifest"] = verdict.team ? *verdict.team->source : event.sources.front();
    record["evidence"] = verdict.evidence;
    std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (verdict.kind == Kind::team) {
    std::string where = trace::named(*verdict.team, event);
    std::printf("%s%s\n", verdict.team->record->plan.team.name.c_str(), where.substr(where.find(" (")).c_str());
  }
  if (std::fflush(stdout) != 0) return exit_refused;
  switch (verdict.kind) {
    case Kind::team: return exit_ok;
    case Kind::near_miss: return exit_accepted_not_flag;
    case Kind::none: break;
  }
  return exit_refused;
}

// The teams the options name: the manifests', or the records' identities
// with their plans derived under the key.
Result<Event> event_from(const ParsedOptions& options) {
  if (options.has("--manifest")) return trace::read_manifests(options.all("--manifest"));
  auto challenges = trace::read_challenges(options.at("--records"));
  if (!challenges) return challenges.error();
  auto key = inputs::read_key(options.at("--key"));
  if (!key) return key.error();
  inputs::DerivationKey derivation(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return trace::event_of(*challenges, derivation);
}

}  // namespace

int trace_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(args, {{"--manifest", true, true},
                                     {"--key"},
                                     {"--records"},
                                     {"--json", false},
                                     {"--answer"},
                                     {"--answer-env"},
                                     {"--answer-file"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  bool records = options.has("--key") || options.has("--records");
  if (options.has("--manifest") && records) return usage("trace takes --manifest, or --key with --records, not both");
  if (!options.has("--manifest") && !records) return usage("trace needs --manifest, or --key with --records");
  if (records && !options.has("--key")) return usage("trace needs --key with --records");
  if (records && !options.has("--records")) return usage("trace needs --records with --key");
  int answers = answer_sources_given(options);
  if (answers + options.positional.size() != 1)
    return usage("trace takes one FILE, or one of --answer-env, --answer-file and --answer");
  int from_standard_input = (options.has("--records") && options.at("--records") == "-") +
                            (options.has("--answer-file") && options.at("--answer-file") == "-") +
                            (!options.positional.empty() && options.positional.front() == "-");
  if (from_standard_input > 1) return usage("trace reads standard input for one of --records, --answer-file and FILE");
  auto event = event_from(options);
  if (!event) return refuse(event.error().message);
  bool json = options.has("--json");
  if (answers) {
    auto answer = answer_from(options);
    if (!answer) return refuse(answer.error().message);
    return say(trace::trace_answer(*event, *answer), *event, json);
  }
  // A file that cannot be traced is refused; a script that asked for a
  // record still gets one ("none", and why), as it does for a file of no team.
  auto verdict = trace::trace_file(*event, options.positional.front());
  if (!verdict && !json) return refuse(verdict.error().message);
  if (!verdict) return say({Kind::none, nullptr, verdict.error().message, verdict.error().message}, *event, json);
  return say(*verdict, *event, json);
}

}  // namespace variants
