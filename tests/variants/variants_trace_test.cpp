// trace's logic as a library: the token the checker reads and the files
// that accept it, the teams of several manifests, and a copy of a team's
// file read for its team and for every way it was changed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model/answer_layout.h"
#include "model/verdict_rule.h"
#include "program/files.h"
#include "stamping/stamping.h"
#include "support/scratch_folder.h"
#include "variants/base_checker/source.h"
#include "variants/inputs/key.h"
#include "variants/inputs/pattern.h"
#include "variants/records/digest.h"
#include "variants/records/manifest.h"
#include "variants/team_file/real_steps.h"
#include "variants/trace/answers.h"
#include "variants/trace/challenges.h"
#include "variants/trace/copies.h"
#include "variants/trace/event.h"
#include "variants/trace/file_differences.h"
#include "variants/trace/submission.h"
#include "variants/trace/trace.h"

namespace {

namespace fs = std::filesystem;
using namespace variants;

const std::string red_answer = "ctfx{t9Qo6X3U3twI_fixed_part_of_the_}2038}";
const std::string blue_answer = "ctfx{Kq2w8Zr1Vb0M_fixed_part_of_the_}2011}";

records::TeamRecord made(std::string team, std::size_t line, std::string answer, std::uint64_t seed,
                         std::string checker_sha256 = std::string(64, 'c'),
                         std::string archive_sha256 = std::string(64, 'a')) {
  std::string folder = std::to_string(line) + "-" + team;
  records::TeamRecord record =
      records::record_of({{std::move(team), line, std::move(folder)}, std::move(answer), seed});
  record.checker.sha256 = std::move(checker_sha256);
  record.archive.sha256 = std::move(archive_sha256);
  return record;
}

// An input the team's file accepts that is not its flag: the same lead and
// tail, and another body over which its rule still sums to zero.
std::string near_miss_of(const records::TeamRecord& record) {
  const std::string& answer = record.plan.answer;
  model::Words body = model::words_of(std::string_view(answer).substr(model::body_offset, model::body_size));
  model::Rule rule = model::draw_rule(record.plan.seed, body);
  return answer.substr(0, model::body_offset) + model::body_of(model::cancelling_body(rule, body, 7)) +
         answer.substr(model::tail_offset);
}

// Manifests written into the scratch folder, one a list of records, and
// read back by trace.
struct Written {
  support::ScratchFolder folder;
  std::vector<std::string> paths;

  program::Result<trace::Event> read(const std::vector<std::vector<records::TeamRecord>>& manifests) {
    paths.clear();
    for (const auto& records : manifests) {
      paths.push_back((folder / ("manifest-" + std::to_string(paths.size() + 1) + ".json")).string());
      std::string text = records::manifest_json(records);
      EXPECT_TRUE(program::write_new_file(paths.back(), program::as_bytes(text), 0600).ok());
    }
    return trace::read_manifests(paths);
  }
};

TEST(Token, IsTheFirstWordsFirst42BytesAsTheCheckerReadsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {red_answer, red_answer},
      {" \t\r\n\v\f" + red_answer + "\n", red_answer},
      {red_answer + " and more", red_answer},
      {red_answer + "xyz", red_answer},
      {"ctfx{short} " + red_answer, "ctfx{short}"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [input, token] : cases) EXPECT_EQ(trace::as_the_checker_reads(input), token) << input;
}

// The gate compares the lead and tail, the rule sums over the body: a file
// accepts its answer and any body its rule cancels over, nothing else.
TEST(Acceptance, ATeamsFileAcceptsItsAnswerAndItsNearMissesAlone) {
  records::TeamRecord red = made("red", 1, red_answer, 17);
  std::string near_miss = near_miss_of(red);
  ASSERT_NE(near_miss, red_answer);
  auto with = [](std::string text, std::size_t at, char c) { return text.replace(at, 1, 1, c); };
  const std::pair<std::string, bool> cases[] = {
      {red_answer, true},
      {near_miss, true},
      {with(near_miss, model::lead_offset + 1, 'T'), false},
      {with(near_miss, model::tail_offset + 3, '9'), false},
      {with(red_answer, model::body_offset + 4, 'z'), false},
      {red_answer.substr(0, 41), false},
      {red_answer + "}", false},
      {blue_answer, false},
  };
  for (const auto& [token, accepted] : cases) EXPECT_EQ(trace::accepted_by(red.plan, token), accepted) << token;
}

TEST(AnswerTrace, NamesTheFlagsTeamThenTheTeamWhoseFileAcceptsIt) {
  Written written;
  records::TeamRecord red = made("red", 1, red_answer, 17),
                      blue = made("blue", 2, blue_answer, 18, std::string(64, 'd'), std::string(64, 'e'));
  auto manifests = written.read({{red, blue}});
  ASSERT_TRUE(manifests.ok()) << manifests.error().message;
  struct Case {
    std::string input;
    trace::Kind kind;
    const char* team;
    std::string line;
  } cases[] = {
      {"  " + blue_answer + "\n", trace::Kind::team, "blue", ""},
      {near_miss_of(blue), trace::Kind::near_miss, "blue",
       "the file of team 'blue' (line 2, folder 2-blue) accepts this input, but it is not that team's flag: an input "
       "built from its file, not the flag"},
      {"ctfx{nothing}", trace::Kind::none, nullptr, "the answer belongs to no team of this manifest"},
  };
  for (const Case& each : cases) {
    trace::Verdict verdict = trace::trace_answer(*manifests, each.input);
    EXPECT_EQ(verdict.kind, each.kind) << each.input;
    EXPECT_EQ(verdict.team ? verdict.team->record->plan.team.name : "", each.team ? each.team : "");
    EXPECT_EQ(verdict.line, each.line) << each.input;
  }
}

// Two teams that share an answer, a seed or a file's digest would leave
// trace naming whichever came first: refused, naming both, within one
// manifest as across two.  One team built into two manifests is one team.
TEST(Manifests, TwoTeamsAlikeAreRefusedAndOneTeamInTwoIsOne) {
  Written written;
  records::TeamRecord red = made("red", 1, red_answer, 17, std::string(64, '1'), std::string(64, '2'));
  struct Case {
    const char* name;
    records::TeamRecord other;
    const char* shared;
  } cases[] = {
      {"an answer", made("blue", 1, red_answer, 18, std::string(64, '3'), std::string(64, '4')), "an answer"},
      {"a seed", made("blue", 1, blue_answer, 17, std::string(64, '3'), std::string(64, '4')), "a rule seed"},
      {"a checker", made("blue", 1, blue_answer, 18, std::string(64, '1'), std::string(64, '4')), "a SHA-256"},
      {"an archive", made("blue", 1, blue_answer, 18, std::string(64, '3'), std::string(64, '2')), "a SHA-256"},
      {"the checker as an archive", made("blue", 1, blue_answer, 18, std::string(64, '3'), std::string(64, '1')),
       "a SHA-256"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    written.folder.renew();
    auto within = written.read({{red, each.other}});
    ASSERT_FALSE(within.ok());
    EXPECT_EQ(within.error().message, written.paths[0] + ": teams[0] and teams[1] share " + each.shared);
    written.folder.renew();
    auto across = written.read({{red}, {each.other}});
    ASSERT_FALSE(across.ok());
    EXPECT_EQ(across.error().message, written.paths[0] + ": teams[0] ('red') and " + written.paths[1] +
                                          ": teams[0] ('blue') share " + each.shared +
                                          ": give the manifests of one event, each team once");
  }
  written.folder.renew();
  records::TeamRecord blue = made("blue", 2, blue_answer, 18, std::string(64, '3'), std::string(64, '4'));
  auto twice = written.read({{red}, {red, blue}});
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  ASSERT_EQ(twice->teams.size(), 2u);
  EXPECT_EQ(*twice->teams[0].source, written.paths[0]);
  EXPECT_EQ(trace::named(twice->teams[1], *twice), "team 'blue' (line 2, folder 2-blue, of " + written.paths[1] + ")");
  EXPECT_EQ(trace::of_the_event(*twice), "of these 2 manifests");
}

TEST(Shown, BytesThatCannotBeTypedAreShownInHex) {
  EXPECT_EQ(trace::shown(static_cast<unsigned char>('q')), "'q'");
  EXPECT_EQ(trace::shown(static_cast<unsigned char>(' ')), "0x20");
  EXPECT_EQ(trace::shown(static_cast<unsigned char>(0xff)), "0xff");
  EXPECT_EQ(trace::shown(std::string_view("a b\x01\x7f", 5)), "'a\\x20b\\x01\\x7f'");
}

// Files stamped from the base checker variants carries, as a build makes them.
class Copies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = base_checker::load("");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    base = new base_checker::Source(*std::move(loaded));
  }
  static void TearDownTestSuite() { delete base; }

  // A team's record with the digest of its checker as stamped.
  static records::TeamRecord stamped(std::string team, std::size_t line, std::string answer, std::uint64_t seed,
                                     std::vector<std::uint8_t>& bytes) {
    bytes = stamping::stamp(base->checker, answer, seed);
    return made(std::move(team), line, std::move(answer), seed, records::sha256_hex(bytes),
                std::string(64, 'a' + static_cast<char>(line)));
  }

  static base_checker::Source* base;
};
base_checker::Source* Copies::base = nullptr;

TEST_F(Copies, ATeamsConstantsStandInItsFileAndNoOtherTeams) {
  Written written;
  std::vector<std::uint8_t> red_bytes, blue_bytes;
  records::TeamRecord red = stamped("red", 1, red_answer, 17, red_bytes);
  records::TeamRecord blue = stamped("blue", 2, blue_answer, 18, blue_bytes);
  auto manifests = written.read({{red, blue}});
  ASSERT_TRUE(manifests.ok()) << manifests.error().message;
  trace::ConstantSearch search(*manifests);
  trace::Reading reading = trace::read_copy(blue_bytes, search);
  ASSERT_TRUE(reading.solution) << reading.fault;
  EXPECT_EQ(reading.constants, (std::vector<std::uint16_t>{0, 0xfff}));
  std::string evidence;
  auto team = trace::team_of(*manifests, reading, evidence);
  ASSERT_TRUE(team.ok()) << team.error().message;
  EXPECT_EQ(*team, &manifests->teams[1]);
  EXPECT_EQ(evidence, "its bytes hold 12 of the team's 12 rule constants");
  EXPECT_TRUE(trace::reading_changes(blue, reading, 0xfff).empty());

  // Its rule alone, with the bytes gone, still names the constants.
  EXPECT_EQ(search.found_in({}, reading.rule), (std::vector<std::uint16_t>{0, 0xfff}));
  // Two teams named by as much evidence are refused, not guessed between.
  reading.constants = {0x7, 0x70};
  auto alike = trace::team_of(*manifests, reading, evidence);
  ASSERT_FALSE(alike.ok());
  EXPECT_EQ(alike.error().message, "the file matches the teams 'red' and 'blue' alike");
}

// A changed copy is named by what still stands in it, and the line says
// every way it differs from the team's file.
TEST_F(Copies, AChangedCopyIsTheTeamsWithEachChangeNamed) {
  Written written;
  std::vector<std::uint8_t> red_bytes, blue_bytes;
  records::TeamRecord red = stamped("red", 1, red_answer, 17, red_bytes);
  records::TeamRecord blue = stamped("blue", 2, blue_answer, 18, blue_bytes);
  auto manifests = written.read({{red, blue}});
  ASSERT_TRUE(manifests.ok()) << manifests.error().message;
  const stamping::BaseChecker& checker = base->checker;
  std::size_t last_tail = 0;
  for (std::size_t i = 0; i < checker.gate.size(); ++i)
    if (checker.gate[i].position == model::answer_size - 2) last_tail = checker.gate[i].offset;
  ASSERT_NE(last_tail, 0u);
  std::size_t x1 = checker.constants[0][0];
  struct Case {
    const char* name;
    void (*change)(std::vector<std::uint8_t>&, std::size_t tail, std::size_t x1);
    std::string evidence, line_part;
  } cases[] = {
      {"unchanged", [](std::vector<std::uint8_t>&, std::size_t, std::size_t) {}, "the team's checker, byte for byte",
       ""},
      {"a tail byte", [](std::vector<std::uint8_t>& b, std::size_t tail, std::size_t) { b[tail] = '7'; },
       "its bytes hold 12 of the team's 12 rule constants; a changed copy: tail byte 3 is '7', the team's is '1'", ""},
      {"a constant",
       [](std::vector<std::uint8_t>& b, std::size_t, std::size_t x) { b[x] = static_cast<std::uint8_t>(b[x] ^ 0x01); },
       "its bytes hold 11 of the team's 12 rule constants; a changed copy: ", "rule constant X1 is "},
      {"bytes added",
       [](std::vector<std::uint8_t>& b, std::size_t, std::size_t) { b.insert(b.end(), 16, std::uint8_t{0}); },
       "its bytes hold 12 of the team's 12 rule constants; a changed copy: 16 bytes follow the end of the team's file",
       ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::vector<std::uint8_t> copy = blue_bytes;
    each.change(copy, last_tail, x1);
    std::string path = (written.folder / each.name).string();
    fs::remove(path);
    ASSERT_TRUE(program::write_new_file(path, copy, 0600).ok());
    auto verdict = trace::trace_file(*manifests, path);
    ASSERT_TRUE(verdict.ok()) << verdict.error().message;
    EXPECT_EQ(verdict->kind, trace::Kind::team);
    EXPECT_EQ(verdict->team, &manifests->teams[1]);
    EXPECT_EQ(verdict->evidence.substr(0, each.evidence.size()), each.evidence);
    if (each.evidence.starts_with("the team's")) {
      EXPECT_EQ(verdict->line, "");
    } else {
      std::string lead = path + ": a changed copy of the file of team 'blue' (line 2, folder 2-blue): ";
      EXPECT_TRUE(verdict->line.starts_with(lead)) << verdict->line;
      EXPECT_NE(verdict->line.find(each.line_part), std::string::npos) << verdict->line;
    }
  }
}

// The bytes outside the compared stretches, said by the parts of the file
// a person knows.
TEST_F(Copies, FileDifferencesNameTheSectionsAndWhatFollowsTheEnd) {
  const std::vector<std::uint8_t>& original = base->checker.bytes;
  std::size_t gate = base->checker.gate.front().offset;
  std::vector<std::uint8_t> copy = original;
  copy[gate] ^= 1;
  EXPECT_EQ(trace::file_differences(original, copy, {}), (std::vector<std::string>{"1 byte differs in .text"}));
  EXPECT_TRUE(trace::file_differences(original, copy, {{gate, 1}}).empty());
  copy.insert(copy.end(), 3, std::uint8_t{0});
  EXPECT_EQ(trace::file_differences(original, copy, {{gate, 1}}),
            (std::vector<std::string>{"3 bytes follow the end of the team's file"}));
  std::vector<std::uint8_t> cut(original.begin(), original.end() - 64);
  std::vector<std::string> said = trace::file_differences(original, cut, {});
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), "it is " + std::to_string(cut.size()) + " bytes, the team's file " +
                              std::to_string(original.size()) + " bytes");
}

}  // namespace

// --- from the key alone: a platform's records and one submission ------------

const std::string c1_pattern = "ctfx{????????????_unwound_by_the_team20??}";
const std::string c2_pattern = "ctfx{????????????_second_of_three____19??}";
const std::string c3_pattern = "ctfy{????????????_third_of_three_____20??}";

std::string test_key() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0x40 + i));
  return key;
}

// Records of three challenges, two identities each, as JSON; `more` goes
// into the object after "challenges".
std::string records_json(const std::string& more = "") {
  return R"({"challenges": [
    {"name": "c1", "pattern": ")" +
         c1_pattern + R"(", "identities": [{"identity": "ctfd:c1:t1"}, {"identity": "ctfd:c1:t2"}]},
    {"name": "c2", "pattern": ")" +
         c2_pattern + R"(", "identities": [{"identity": "ctfd:c2:t1"}, {"identity": "ctfd:c2:t2"}]},
    {"name": "c3", "pattern": ")" +
         c3_pattern + R"(", "identities": [{"identity": "ctfd:c3:t1"}, {"identity": "ctfd:c3:t2"}]}
  ])" + more +
         "}";
}

// A JSON string of printable ASCII and the white space the cases use.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string submission_json(const std::string& text, const std::string& challenge, const std::string& identity) {
  return records_json(R"(, "submission": )" + quoted(text) + R"(, "submitter": {"challenge": ")" + challenge +
                      R"(", "identity": ")" + identity + R"("})");
}

records::TeamPlan plan_of(const std::string& pattern, const std::string& identity) {
  inputs::DerivationKey key(test_key());
  auto parsed = inputs::parse_pattern(pattern);
  EXPECT_TRUE(parsed.ok());
  return {{identity, 1, ""}, inputs::answer_for(*parsed, key, identity), inputs::seed_for(key, identity)};
}

std::string near_miss_of(const records::TeamPlan& plan) {
  records::TeamRecord record{plan, {}, {}};
  return near_miss_of(record);
}

// The verdict table: whose flag, whose file accepts it, in the order a
// platform needs them, and how many derivations each costs.
TEST(Submission, IsJudgedFromTheKeyAloneInItsOrder) {
  const std::string own = plan_of(c1_pattern, "ctfd:c1:t1").answer, other = plan_of(c1_pattern, "ctfd:c1:t2").answer;
  const std::string other_challenges = plan_of(c2_pattern, "ctfd:c2:t2").answer;
  const std::string own_near_miss = near_miss_of(plan_of(c1_pattern, "ctfd:c1:t1"));
  const std::string others_near_miss = near_miss_of(plan_of(c2_pattern, "ctfd:c2:t1"));
  const std::string unlisted = plan_of(c1_pattern, "ctfd:c1:t9").answer;
  auto with = [](std::string text, std::size_t at, char c) { return text.replace(at, 1, 1, c); };
  using V = trace::Judgement::Verdict;
  constexpr std::size_t unchecked = SIZE_MAX;
  struct Case {
    const char* name;
    std::string text, submitter_challenge = "c1", submitter = "ctfd:c1:t1";
    V verdict;
    const char *challenge, *identity;
    bool exact;
    std::size_t derivations;  // or unchecked
  } cases[] = {
      {"own flag", own, "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t1", true, 1},
      {"own flag, white space around", " \t" + own + "\r\n", "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t1", true, 1},
      {"own flag, a second word", own + " please", "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t1", false, 1},
      {"own flag, more bytes", own + "xyz", "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t1", false, 1},
      {"an unlisted submitter's own flag", unlisted, "c1", "ctfd:c1:t9", V::flag, "c1", "ctfd:c1:t9", true, 1},
      {"another's flag of the same challenge", other, "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t2", true, unchecked},
      {"another challenge's flag", other_challenges, "c1", "ctfd:c1:t1", V::flag, "c2", "ctfd:c2:t2", true, unchecked},
      {"another's flag, more bytes", other + "}}}", "c1", "ctfd:c1:t1", V::flag, "c1", "ctfd:c1:t2", false, unchecked},
      {"the flag of a challenge of another lead", other_challenges, "c3", "ctfd:c3:t1", V::flag, "c2", "ctfd:c2:t2",
       true, unchecked},
      {"own near miss", own_near_miss, "c1", "ctfd:c1:t1", V::accepted, "c1", "ctfd:c1:t1", true, unchecked},
      {"another's file accepts it", others_near_miss, "c1", "ctfd:c1:t1", V::accepted, "c2", "ctfd:c2:t1", true,
       unchecked},
      {"short", own.substr(0, 41), "c1", "ctfd:c1:t1", V::none, nullptr, nullptr, true, 0},
      {"the lead of none", with(own, 3, 'q'), "c1", "ctfd:c1:t1", V::none, nullptr, nullptr, true, 0},
      {"a fixed tail byte of none", with(with(own, 38, '8'), 37, '3'), "c1", "ctfd:c1:t1", V::none, nullptr, nullptr,
       true, 0},
      {"a body byte changed", with(own, 6, own[6] == 'A' ? 'B' : 'A'), "c1", "ctfd:c1:t1", V::none, nullptr, nullptr,
       true, unchecked},
      {"nothing", "", "c1", "ctfd:c1:t1", V::none, nullptr, nullptr, true, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto submission = trace::parse_submission(submission_json(each.text, each.submitter_challenge, each.submitter));
    ASSERT_TRUE(submission.ok()) << submission.error().message;
    inputs::DerivationKey key(test_key());
    trace::Judgement judged = trace::judge(*submission, key);
    EXPECT_EQ(judged.verdict, each.verdict);
    EXPECT_EQ(judged.challenge ? judged.challenge->name : "-", each.challenge ? each.challenge : "-");
    EXPECT_EQ(judged.identity ? judged.identity->name : "-", each.identity ? each.identity : "-");
    EXPECT_EQ(judged.exact, each.exact);
    if (each.derivations != unchecked) EXPECT_EQ(key.derivations(), each.derivations);
  }
}

// What a submission costs: one derivation an identity of each challenge
// whose gate the token may pass, the seed's only where the gate bytes are
// the token's, and none for a challenge whose lead or fixed tail differs.
TEST(Submission, DerivesOneAnswerAnIdentityAndNothingForAnotherGate) {
  const std::string own = plan_of(c1_pattern, "ctfd:c1:t1").answer, other = plan_of(c1_pattern, "ctfd:c1:t2").answer;
  auto derived_for = [](const std::string& text) {
    auto submission = trace::parse_submission(submission_json(text, "c1", "ctfd:c1:t1"));
    EXPECT_TRUE(submission.ok()) << submission.error().message;
    inputs::DerivationKey key(test_key());
    trace::judge(*submission, key);
    return key.derivations();
  };
  // The submitter's answer, then ctfd:c1:t2's, which it is; c2's tail
  // ("19") and c3's lead ("ctfy") are not the token's.
  EXPECT_EQ(derived_for(other), 2u + trace::same_gate(own, other));
  std::string no_ones = other;
  no_ones[40] = no_ones[40] == '0' ? '1' : '0';
  EXPECT_EQ(derived_for(no_ones), 2u + trace::same_gate(own, no_ones));
  // A near miss of the submitter's file: its answer and its seed, and every
  // other identity of c1 (the one left) derived for its flag first.
  std::string near_miss = near_miss_of(plan_of(c1_pattern, "ctfd:c1:t1"));
  EXPECT_EQ(derived_for(near_miss), 2u + 1u + trace::same_gate(other, near_miss));
}

// Each refusal of the records says where, in one line.
TEST(Records, RefusalsSayWhere) {
  const std::string pattern = "\"pattern\": \"" + c1_pattern + "\"";
  auto one = [&](const std::string& identities) {
    return R"({"challenges": [{"name": "c1", )" + pattern + R"(, "identities": [)" + identities + "]}]}";
  };
  const std::string digest(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON: the text is empty"},
      {"{\"challenges\": [", "not JSON: the text ends before the JSON does"},
      {"{\"challenges\": ]", "not JSON: a syntax error at line 1, column 16"},
      {"[]", "the records is not an object"},
      {"{}", "no \"challenges\" list"},
      {R"({"challenges": {}})", "\"challenges\" is not a list"},
      {R"({"challenges": [], "teams": []})", "the records has the unknown key \"teams\""},
      {R"({"challenges": [3]})", "challenges[0] is not an object"},
      {R"({"challenges": [{"pattern": "x", "identities": []}]})", "challenges[0] has no \"name\""},
      {R"({"challenges": [{"name": "", "pattern": "x", "identities": []}]})", "challenges[0].name is empty"},
      {R"({"challenges": [{"name": "c1", "pattern": "ctfx{abc}", "identities": []}]})",
       "challenges[0].pattern: PATTERN is 9 bytes"},
      {R"({"challenges": [{"name": "c1", )" + pattern + R"(}]})", "challenges[0] has no \"identities\""},
      {R"({"challenges": [{"name": "c1", )" + pattern + R"(, "identities": {}}]})",
       "challenges[0].identities is not a list"},
      {R"({"challenges": [{"name": "c1", )" + pattern + R"(, "identities": []}, {"name": "c1", )" + pattern +
           R"(, "identities": []}]})",
       "challenges[1] has the name of challenges[0], \"c1\""},
      {one(R"("ctfd:c1:t1")"), "challenges[0].identities[0] is not an object"},
      {one(R"({"name": "ctfd:c1:t1"})"), "challenges[0].identities[0] has the unknown key \"name\""},
      {one(R"({})"), "challenges[0].identities[0] has no \"identity\""},
      {one(R"({"identity": 7})"), "challenges[0].identities[0].identity is not a string"},
      {one(R"({"identity": "a\nb"})"), "challenges[0].identities[0].identity: must be one line"},
      {one(R"({"identity": " "})"), "challenges[0].identities[0].identity: is empty: name the team"},
      {one(R"({"identity": "a\u0001"})"), "challenges[0].identities[0].identity: holds the control character U+0001"},
      {one(R"({"identity": "\u200b"})"), "challenges[0].identities[0].identity: reads as a blank name"},
      {one(R"({"identity": "Red Team"}, {"identity": "red  team"})"),
       "challenges[0].identities[1] is the same identity as challenges[0].identities[0]"},
      {R"({"challenges": [{"name": "c1", )" + pattern + R"(, "identities": [{"identity": "x"}]}, {"name": "c2", )" +
           pattern + R"(, "identities": [{"identity": "X"}]}]})",
       "challenges[1].identities[0] is the same identity as challenges[0].identities[0]"},
      {one(R"({"identity": "x", "checker_sha256": 1})"), "challenges[0].identities[0].checker_sha256 is not a string"},
      {one(R"({"identity": "x", "archive_sha256": ")" + std::string(64, 'A') + R"("})"),
       "challenges[0].identities[0].archive_sha256 is not 64 lower-case hex digits"},
  };
  for (const auto& [text, refusal] : cases) {
    auto parsed = trace::parse_challenges(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.error().message.starts_with(refusal)) << text << "\n" << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos) << parsed.error().message;
  }
  auto fine = trace::parse_challenges(one(R"({"identity": "\ufeffx", "checker_sha256": ")" + digest + R"("})"));
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_EQ(fine->front().identities.front().team.name, "x") << "a byte-order mark is no part of the name";
  EXPECT_EQ(fine->front().identities.front().checker_sha256, digest);
  EXPECT_EQ(fine->front().identities.front().archive_sha256, "");
}

TEST(Records, TheSubmissionNamesItsChallengeAndAnIdentityOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {records_json(R"(, "submitter": {"challenge": "c1", "identity": "ctfd:c1:t1"})"),
       "the submission has no \"submission\""},
      {records_json(R"(, "submission": "x")"), "the submission has no \"submitter\""},
      {records_json(R"(, "submission": 1, "submitter": {"challenge": "c1", "identity": "ctfd:c1:t1"})"),
       "the submission.submission is not a string"},
      {submission_json("x", "c9", "ctfd:c9:t1"), "submitter.challenge \"c9\" is none of the challenges"},
      {submission_json("x", "c1", "CTFD:C1:T1"),
       "submitter.identity is the same identity as challenges[0].identities[0]"},
      {submission_json("x", "c1", "ctfd:c2:t1"),
       "submitter.identity is the same identity as challenges[1].identities[0]"},
      {submission_json("x", "c1", ""), "submitter.identity: is empty: name the team"},
      {records_json(R"(, "submission": "x", "submitter": {"challenge": "c1", "identity": "ctfd:c1:t1"}, "key": 1)"),
       "the submission has the unknown key \"key\""},
  };
  for (const auto& [text, refusal] : cases) {
    auto parsed = trace::parse_submission(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.error().message.starts_with(refusal)) << text << "\n" << parsed.error().message;
  }
  auto listed = trace::parse_submission(submission_json("x", "c2", "ctfd:c2:t2"));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->challenge, 1u);
  EXPECT_EQ(listed->submitter.name, "ctfd:c2:t2");
  EXPECT_EQ(listed->submitter.line, 2u);
}

// Each identity is the team `variants team` makes for that name: the same
// answer and seed, its line its place among the challenge's identities.
TEST(Records, EachIdentityIsTheTeamOfItsNameWithItsDigests) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  auto challenges = trace::parse_challenges(R"({"challenges": [
    {"name": "c1", "pattern": ")" + c1_pattern +
                                            R"(", "identities": [
       {"identity": "ctfd:c1:t1", "checker_sha256": ")" +
                                            a + R"(", "archive_sha256": ")" + b + R"("},
       {"identity": "ctfd:c1:t2"},
       {"identity": "ctfd:c1:t3", "checker_sha256": ")" +
                                            c + R"("}]},
    {"name": "c2", "pattern": ")" + c2_pattern +
                                            R"(", "identities": [{"identity": "ctfd:c2:t1"}]}]})");
  ASSERT_TRUE(challenges.ok()) << challenges.error().message;
  inputs::DerivationKey key(test_key());
  auto event = trace::event_of(*challenges, key);
  ASSERT_TRUE(event.ok()) << event.error().message;
  ASSERT_EQ(event->teams.size(), 4u);
  const char* names[] = {"ctfd:c1:t1", "ctfd:c1:t2", "ctfd:c1:t3", "ctfd:c2:t1"};
  for (std::size_t t = 0; t < 4; ++t) {
    const records::TeamRecord& record = *event->teams[t].record;
    SCOPED_TRACE(names[t]);
    const std::string& pattern = t < 3 ? c1_pattern : c2_pattern;
    inputs::DerivationKey own(test_key());
    records::TeamPlan plan = team_file::plan_for(*inputs::parse_pattern(pattern), own, {names[t], 1, ""});
    EXPECT_EQ(record.plan.team.name, names[t]);
    EXPECT_EQ(record.plan.answer, plan.answer);
    EXPECT_EQ(record.plan.seed, plan.seed);
    EXPECT_EQ(record.plan.team.line, t < 3 ? t + 1 : 1);
    EXPECT_EQ(record.plan.team.folder, inputs::folder_for(names[t], record.plan.team.line));
  }
  EXPECT_EQ(event->teams[0].record->checker.sha256, a);
  EXPECT_EQ(event->teams[0].record->archive.sha256, b);
  EXPECT_EQ(event->teams[1].record->checker.sha256, "");
  EXPECT_EQ(trace::named(event->teams[3], *event), "team 'ctfd:c2:t1' (challenge 'c2')");
  EXPECT_EQ(trace::of_the_event(*event), "of these 2 challenges");

  // The manifest: the identities with both digests, each at its own line.
  auto files = trace::recorded_files(*challenges, "c1", key);
  ASSERT_TRUE(files.ok()) << files.error().message;
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(records::manifest_json(*files), records::manifest_json({*event->teams[0].record}));
  auto none = trace::recorded_files(*challenges, "c3", key);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no challenge is named 'c3'");

  // Two identities that share a digest would leave trace naming either.
  (*challenges)[1].identities[0].archive_sha256 = b;
  auto shared = trace::event_of(*challenges, key);
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().message,
            "challenge 'c1': identities[0] ('ctfd:c1:t1') and challenge 'c2': identities[0] ('ctfd:c2:t1') share a "
            "SHA-256: give each identity once");
}
