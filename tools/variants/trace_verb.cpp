// variants trace: which team a leaked file or a submitted answer belongs to.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "variants/answer_source.h"
#include "variants/command_line.h"
#include "variants/trace/manifests.h"
#include "variants/trace/trace.h"
#include "variants/verbs.h"

namespace variants {
namespace {

using trace::Kind;
using trace::Manifests;
using trace::Verdict;

// trace's own status: a team's file accepts the input, but it is not that
// team's flag (a solver's near miss, not a leak).
constexpr int exit_accepted_not_flag = 3;

// The verdict as a person reads it (the team's name and where it stands) or
// as one JSON object, its line on stderr, and the status it exits with.
int say(const Verdict& verdict, const Manifests& manifests, bool json) {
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
    record["manifest"] = verdict.team ? *verdict.team->manifest : manifests.paths.front();
    record["evidence"] = verdict.evidence;
    std::printf("%s\n", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (verdict.kind == Kind::team) {
    std::string where = trace::named(*verdict.team, manifests);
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

}  // namespace

int trace_verb(const std::vector<std::string>& args) {
  auto parsed = parse_options(
      args, {{"--manifest", true, true}, {"--json", false}, {"--answer"}, {"--answer-env"}, {"--answer-file"}});
  if (!parsed) return usage(parsed.error().message);
  const ParsedOptions& options = *parsed;
  if (options.help) return help();
  if (!options.has("--manifest")) return usage("trace needs --manifest");
  int answers = answer_sources_given(options);
  if (answers + options.positional.size() != 1)
    return usage("trace takes one FILE, or one of --answer-env, --answer-file and --answer");
  auto manifests = trace::read_manifests(options.all("--manifest"));
  if (!manifests) return refuse(manifests.error().message);
  bool json = options.has("--json");
  if (answers) {
    auto answer = answer_from(options);
    if (!answer) return refuse(answer.error().message);
    return say(trace::trace_answer(*manifests, *answer), *manifests, json);
  }
  // A file that cannot be traced is refused; a script that asked for a
  // record still gets one ("none", and why), as it does for a file of no team.
  auto verdict = trace::trace_file(*manifests, options.positional.front());
  if (!verdict && !json) return refuse(verdict.error().message);
  if (!verdict) return say({Kind::none, nullptr, verdict.error().message, verdict.error().message}, *manifests, json);
  return say(*verdict, *manifests, json);
}

}  // namespace variants
