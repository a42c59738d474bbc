// One submission judged from the key alone, with no file made and nothing
// written: whose flag the text is, as the checker reads it, or whose file
// would accept it, among every challenge's identities.
#pragma once

#include "variants/inputs/key.h"
#include "variants/trace/challenges.h"

namespace variants::trace {

struct Judgement {
  enum class Verdict { flag, accepted, none } verdict = Verdict::none;
  const Challenge* challenge = nullptr;    // the identity's; none for Verdict::none
  const inputs::Team* identity = nullptr;  // the submitter's or one of the challenges'
  bool exact = false;                      // the submission, trimmed, is the token the checker reads
};

// In this order: the submitter's flag, another identity's flag (of any
// challenge), a token the submitter's file accepts, one another's file
// accepts, else none.  An identity costs one derivation (its answer), and
// a second (its seed) only when its gate bytes are the token's; a challenge
// whose lead or fixed tail bytes the token lacks costs none.
Judgement judge(const Submission& submission, inputs::DerivationKey& key);

}  // namespace variants::trace
