// variants build once its inputs are read: every team's answer derived and
// checked to differ from every other's, the batch in a working folder, the
// check that no two teams got the same file, the manifests and sums, and
// the rename to OUT.  The steps are parameters, so that a test drives this
// very code with a step that misbehaves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"
#include "variants/base_checker/source.h"
#include "variants/batch/batch.h"
#include "variants/inputs/inputs.h"

namespace variants::batch {

struct BuildSteps {
  // A team's answer and rule seed under the key.
  std::function<records::TeamPlan(const inputs::Team& team, inputs::DerivationKey& key)> derive;
  team_file::Steps team;  // one team's file stamped, proven and archived
};

// The real steps: each team's plan by HMAC under the key, its file made from
// the base checker (with its archive prepared) and proven by proof_steps.
// They hold on to what they are given, which must outlive them.
BuildSteps real_steps(const inputs::AnswerPattern& answer_pattern, const base_checker::Source& from,
                      const stamping::proof::Steps& proof_steps);

struct BuildRequest {
  std::vector<inputs::Team> teams;
  std::string key;  // wiped once every team's answer is derived
  std::string out;
  unsigned jobs = 1;
  bool status_line = false;
};

struct Built {
  std::size_t teams = 0;
  std::filesystem::path out;
};

// Makes OUT for the teams, or says in one line why not and keeps nothing.
// SIGINT, SIGTERM and SIGHUP are noted from the start of the working folder
// on: one stops the run after the teams in hand, and the failure says so
// (stop_signal() is then the signal).
Result<Built> build_teams(BuildRequest request, const BuildSteps& steps);

}  // namespace variants::batch
