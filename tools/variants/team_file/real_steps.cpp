#include "variants/team_file/real_steps.h"

#include "stamping/stamping.h"

namespace variants::team_file {

Steps real_steps(const base_checker::Source& from, const stamping::proof::Steps& proof_steps, bool archives) {
  Steps steps;
  // A worker's first team finds no file: it gets one holding the base
  // checker, which every later stamp rewrites where stamps differ.
  steps.stamp = [&](const records::TeamPlan& plan, std::optional<stamping::proof::CheckerFile>& file) -> Result<Done> {
    if (!file) {
      auto loaded = proof_steps.load(from.checker.bytes);
      if (!loaded) return loaded.error();
      file.emplace(*std::move(loaded));
    }
    stamping::stamp_into(from.checker, plan.answer, plan.seed, file->bytes());
    return Done{};
  };
  steps.prove = [&](const stamping::proof::CheckerFile& file, const std::string& answer, const std::string& other) {
    return stamping::proof::prove(file, answer, other, proof_steps);
  };
  if (archives)
    steps.archive = [&](std::span<const std::uint8_t> bytes) { return from.archive_maker().make_pieces(bytes); };
  return steps;
}

records::TeamPlan plan_for(const inputs::AnswerPattern& answer_pattern, inputs::DerivationKey& key,
                           const inputs::Team& team) {
  return {team, inputs::answer_for(answer_pattern, key, team.name), inputs::seed_for(key, team.name)};
}

}  // namespace variants::team_file
