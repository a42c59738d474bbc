// The real steps of a team file, and a team's plan under the event's key:
// what `variants build`, `stamp` and `team` run, where tests give steps of
// their own.
#pragma once

#include <string_view>

#include "stamping/proof.h"
#include "variants/base_checker/source.h"
#include "variants/inputs/inputs.h"
#include "variants/records/team_record.h"
#include "variants/team_file/team_file.h"

namespace variants::team_file {

// Stamping into the base checker, the proof, and the base checker's archive
// maker when `archives` (prepare_archive() must then have been called).
// They hold on to what they are given, which must outlive them.
Steps real_steps(const base_checker::Source& from, const stamping::proof::Steps& proof_steps, bool archives = true);

// A team's answer and rule seed, drawn by HMAC of its name under the key.
records::TeamPlan plan_for(const inputs::AnswerPattern& answer_pattern, inputs::DerivationKey& key,
                           const inputs::Team& team);

}  // namespace variants::team_file
