// trace's logic as a library: the token the checker reads and the files
// that accept it, the teams of several manifests, and a copy of a team's
// file read for its team and for every way it was changed.
#include <gtest/gtest.h>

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
#include "variants/records/digest.h"
#include "variants/records/manifest.h"
#include "variants/trace/answers.h"
#include "variants/trace/copies.h"
#include "variants/trace/file_differences.h"
#include "variants/trace/manifests.h"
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

  program::Result<trace::Manifests> read(const std::vector<std::vector<records::TeamRecord>>& manifests) {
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
  for (const auto& [token, accepted] : cases) EXPECT_EQ(trace::accepted_by(red, token), accepted) << token;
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
  EXPECT_EQ(*twice->teams[0].manifest, written.paths[0]);
  EXPECT_EQ(trace::named(twice->teams[1], *twice), "team 'blue' (line 2, folder 2-blue, of " + written.paths[1] + ")");
  EXPECT_EQ(trace::of_the_manifests(*twice), "of these 2 manifests");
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
