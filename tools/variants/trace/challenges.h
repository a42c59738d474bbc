// What a platform records of an event's challenges, with no answer in it,
// so that it may lie in a file or come on standard input: each challenge's
// name, answer pattern and the identities that have files, with their
// files' SHA-256 where recorded.  And a submission to judge against them.
// Read from JSON; each refusal is one line that says where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"
#include "variants/inputs/pattern.h"
#include "variants/inputs/teams.h"

namespace variants::trace {

struct Identity {
  inputs::Team team;  // as a teams file of the challenge's identities would hold it, its line its place there
  std::string checker_sha256, archive_sha256;  // empty where not recorded
};

struct Challenge {
  std::string name;
  inputs::AnswerPattern pattern;
  std::vector<Identity> identities;
};
using Challenges = std::vector<Challenge>;

// {"challenges": [{"name", "pattern", "identities": [{"identity",
// "checker_sha256"?, "archive_sha256"?}]}]}.  Each identity is checked as
// a team's name is, and two that read alike, in one challenge or two, are
// refused, as two challenges of one name are.
program::Result<Challenges> parse_challenges(std::string_view text);
// The same, read from a file ("-": standard input), its refusals naming it.
program::Result<Challenges> read_challenges(const std::string& path);

// The same, with "submission" (the text submitted) and "submitter"
// ({"challenge", "identity"}): whose it is need not be among the
// challenge's identities, and is checked as they are.
struct Submission {
  Challenges challenges;
  std::string text;
  std::size_t challenge = 0;  // the submitter's, in challenges
  inputs::Team submitter;
};
program::Result<Submission> parse_submission(std::string_view text);

}  // namespace variants::trace
