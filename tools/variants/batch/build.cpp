#include "variants/batch/build.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>

#include "variants/batch/staging.h"
#include "variants/records/records.h"
#include "variants/team_file/real_steps.h"

namespace variants::batch {
namespace {

// Every team's plan, refused when two teams would get the same answer: one
// team's file would then accept the other's flag.
Result<std::vector<records::TeamPlan>> plan_teams(const std::vector<inputs::Team>& teams, inputs::DerivationKey& key,
                                                  const BuildSteps& steps) {
  std::vector<records::TeamPlan> plans;
  std::map<std::string, std::size_t> by_answer;
  for (const inputs::Team& team : teams) {
    records::TeamPlan plan = steps.derive(team, key);
    auto [other, inserted] = by_answer.emplace(plan.answer, team.line);
    if (!inserted)
      return Error{"the teams on lines " + std::to_string(other->second) + " and " + std::to_string(team.line) +
                   " would get the same answer; give the pattern more '?' positions"};
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

BuildSteps real_steps(const inputs::AnswerPattern& answer_pattern, const base_checker::Source& from,
                      const stamping::proof::Steps& proof_steps) {
  return {[&](const inputs::Team& team, inputs::DerivationKey& key) {
            return team_file::plan_for(answer_pattern, key, team);
          },
          team_file::real_steps(from, proof_steps)};
}

Result<Built> build_teams(BuildRequest request, const BuildSteps& steps) {
  inputs::DerivationKey key(request.key);
  OPENSSL_cleanse(request.key.data(), request.key.size());
  auto planned = plan_teams(request.teams, key, steps);
  if (!planned) return planned.error();
  std::vector<records::TeamPlan> plans = *std::move(planned);

  // From here on a stop is noted rather than fatal, so the working folder
  // is always removed.
  note_stop_signals();
  auto staged = Staging::begin(request.out);
  if (!staged) return staged.error();
  Staging& staging = *staged;
  if (stop_signal()) return stopped_by_signal();

  unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(request.jobs, plans.size()));
  auto records = run_batch(std::move(plans), staging.folder(), jobs, steps.team, request.status_line);
  if (!records) return records.error();
  if (auto distinct = check_files_differ(*records); !distinct) return distinct.error();
  if (auto written = records::write_records(staging.folder(), *records); !written) return written.error();
  if (stop_signal()) return stopped_by_signal();
  if (auto committed = staging.commit(); !committed) return committed.error();
  return Built{records->size(), staging.out()};
}

}  // namespace variants::batch
