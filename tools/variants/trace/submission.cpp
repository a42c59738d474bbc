/*
 * Judges a token by the cheapest test first: the pattern's fixed bytes, then the identity's
 * derived answer, then its gate, and only then the seed and the rule. judge tries the submitter
 * before anyone else, then walks the challenges. The Judgement it returns points into the
 * submission's challenges and submitter, so it must not outlive them.
 */
#include "variants/trace/submission.h"

#include <string>
#include <string_view>
#include <utility>

#include "model/answer_layout.h"
#include "variants/records/team_record.h"
#include "variants/trace/answers.h"

namespace variants::trace {
namespace {

using Verdict = Judgement::Verdict;

// Whether any answer of the pattern, or any file made under it, could take
// the token: 42 bytes, and the lead and the tail's fixed bytes the pattern's.
bool may_pass_a_gate_of(const inputs::AnswerPattern& pattern, std::string_view token) {
  // The length comes first because the loops below index the token without checking.
  if (token.size() != model::answer_size) return false;
  for (std::size_t i = 0; i < model::lead_size; ++i)
    if (token[model::lead_offset + i] != pattern.text[model::lead_offset + i]) return false;
  // A '?' in the pattern's tail matches any byte: "a?c" takes "axc" but not "axd". Bytes outside
  // the lead and tail are not compared here.
  for (std::size_t i = model::tail_offset; i < model::tail_offset + model::tail_size; ++i)
    if (pattern.text[i] != '?' && token[i] != pattern.text[i]) return false;
  return true;
}

// What the identity's file makes of the token; its seed is derived only for
// a token its gate lets through.
Verdict found_by(const inputs::AnswerPattern& pattern, const inputs::Team& identity, const std::string& token,
                 inputs::DerivationKey& key) {
  std::string answer = inputs::answer_for(pattern, key, identity.name);
  if (answer == token) return Verdict::flag;
  if (!same_gate(answer, token)) return Verdict::none;
  // The answer is moved into the plan, so both comparisons with it must stay above.
  records::TeamPlan plan{identity, std::move(answer), inputs::seed_for(key, identity.name)};
  return accepted_by(plan, token) ? Verdict::accepted : Verdict::none;
}

}  // namespace

Judgement judge(const Submission& submission, inputs::DerivationKey& key) {
  const std::string token = as_the_checker_reads(submission.text);
  const bool exact = trimmed(submission.text) == token;
  const Challenge& own = submission.challenges[submission.challenge];
  // A flag settles the matter at once, but a mere acceptance is held back, since another
  // identity's flag outranks it.
  const Verdict owns =
      may_pass_a_gate_of(own.pattern, token) ? found_by(own.pattern, submission.submitter, token, key) : Verdict::none;
  if (owns == Verdict::flag) return {Verdict::flag, &own, &submission.submitter, exact};
  Judgement accepted{Verdict::none, nullptr, nullptr, exact};
  for (const Challenge& challenge : submission.challenges) {
    if (!may_pass_a_gate_of(challenge.pattern, token)) continue;
    for (const Identity& identity : challenge.identities) {
      // Already judged above. Only the submitter's own challenge is excepted; the same name in
      // another challenge is still tried.
      if (&challenge == &own && identity.team.name == submission.submitter.name) continue;
      Verdict found = found_by(challenge.pattern, identity.team, token, key);
      if (found == Verdict::flag) return {Verdict::flag, &challenge, &identity.team, exact};
      // Keeps the first identity that accepts and goes on looking for a flag.
      if (found == Verdict::accepted && !accepted.identity)
        accepted = {Verdict::accepted, &challenge, &identity.team, exact};
    }
  }
  if (owns == Verdict::accepted) return {Verdict::accepted, &own, &submission.submitter, exact};
  return accepted;
}

}  // namespace variants::trace
