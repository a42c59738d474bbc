// The checker's standard output and exit status for a table of inputs.  The
// expected output is worked out from the configured answer and constants.
#include <gtest/gtest.h>

#include <csignal>

#include "model/answer_layout.h"
#include "model/verdict_rule.h"
#include "program/program.h"
#include "support/checker_under_test.h"
#include "verdict_constants.h"

namespace {

using support::run;

const std::string& checker() {
  static const std::string path = support::checker_path();
  return path;
}

const std::string& answer() {
  static const std::string text = support::configured_answer();
  return text;
}

// What the checker writes: the echo up to the first zero byte, then the verdict.
enum class Verdict { rejected, wrong_body, accepted };

std::string output(std::string_view token, Verdict verdict) {
  std::string out(token.substr(0, token.find('\0')));
  out += "\n";
  if (verdict == Verdict::wrong_body) out += "1";
  if (verdict == Verdict::accepted) out += "yes \n1";
  return out;
}

std::string with_byte(std::string text, std::size_t position, char value) {
  text[position] = value;
  return text;
}

std::string flipped(const std::string& text, std::size_t position) {
  return with_byte(text, position, text[position] == 'A' ? 'B' : 'A');
}

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

std::vector<Case> cases() {
  const std::string& a = answer();
  std::vector<Case> table{
      {"Answer", a + "\n", output(a, Verdict::accepted)},
      {"AnswerWithoutNewline", a, output(a, Verdict::accepted)},
      {"LeadingWhiteSpace", " \t\r\n\v\f" + a, output(a, Verdict::accepted)},
      {"OnlyTheFirstTokenIsRead", a + " " + flipped(a, 0), output(a, Verdict::accepted)},
      {"BytesAfterPosition41", a + "anything", output(a + "anything", Verdict::accepted)},
      {"WrongLeadFirstByte", flipped(a, 0), output(flipped(a, 0), Verdict::rejected)},
      {"WrongLeadLastByte", flipped(a, 4), output(flipped(a, 4), Verdict::rejected)},
      {"WrongTailFirstByte", flipped(a, 37), output(flipped(a, 37), Verdict::rejected)},
      {"WrongTailLastByte", flipped(a, 41), output(flipped(a, 41), Verdict::rejected)},
      {"AnswerLessItsLastByte", a.substr(0, 41), output(a.substr(0, 41), Verdict::rejected)},
      {"OnlyTheLead", a.substr(0, 5), output(a.substr(0, 5), Verdict::rejected)},
      {"OneByte", a.substr(0, 1), output(a.substr(0, 1), Verdict::rejected)},
      {"Empty", "", output("", Verdict::rejected)},
      {"OnlyWhiteSpace", " \n\t \n", output("", Verdict::rejected)},
      // The lead and tail are right: the body alone decides.
      {"BodyOfDigits", a.substr(0, 5) + std::string(32, '7') + a.substr(37),
       output(a.substr(0, 5) + std::string(32, '7') + a.substr(37), Verdict::wrong_body)},
      // A zero byte is stored like any other: the echo stops there, the gate does not.
      {"ZeroByteInBody", with_byte(a, 20, '\0'), output(with_byte(a, 20, '\0'), Verdict::wrong_body)},
      {"ZeroByteInLead", with_byte(a, 3, '\0'), output(with_byte(a, 3, '\0'), Verdict::rejected)},
      {"ZeroByteAfterTail", with_byte(a + "xyz", 43, '\0'), output(a + "x", Verdict::accepted)},
  };
  for (std::size_t w = 0; w < model::word_count; ++w) {
    // Every byte of every word counts, so change the last byte of each.
    std::string changed = flipped(a, model::word_position(w) + 7);
    table.push_back({"BodyWord" + std::to_string(w + 1) + "Changed", changed, output(changed, Verdict::wrong_body)});
  }
  // Only the first 100 bytes of a long token are read; the rest stays unread.
  std::string long_token = a + std::string(200, 'x');
  table.push_back({"LongerThan100", long_token, output(long_token.substr(0, 100), Verdict::accepted)});
  std::string long_wrong = flipped(a, 41) + std::string(200, 'x');
  table.push_back({"LongerThan100Rejected", long_wrong, output(long_wrong.substr(0, 100), Verdict::rejected)});
  // Terms that are not zero but cancel modulo 2^64 are accepted too.
  model::Words words = model::words_of(std::string_view(a).substr(model::body_offset, model::body_size));
  model::Words other = model::cancelling_body(configured_rule, words, 7);
  std::string cancelling = a.substr(0, 5) + model::body_of(other) + a.substr(37);
  table.push_back({"TermsThatCancel", cancelling, output(cancelling, Verdict::accepted)});
  return table;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CheckerOutput : public ::testing::TestWithParam<Case> {};

TEST_P(CheckerOutput, MatchesTheRules) {
  program::ChildRun result = run(checker(), {}, GetParam().input);
  EXPECT_EQ(result.out, GetParam().expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CheckerOutput, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CheckerOutput, CancellingBodyReallyDiffersFromTheAnswer) {
  const std::string& a = answer();
  model::Words words = model::words_of(std::string_view(a).substr(model::body_offset, model::body_size));
  model::Words other = model::cancelling_body(configured_rule, words, 7);
  EXPECT_NE(other, words);
  std::size_t nonzero_terms = 0;
  for (std::size_t g = 0; g < model::word_count; ++g)
    nonzero_terms += model::term(configured_rule, g, other[model::group_word(g)]) != 0;
  EXPECT_GT(nonzero_terms, 1u) << "the terms should cancel, not each be zero";
}

// Standard streams that are closed, empty, unreadable or full: the checker
// still exits 0, writes nothing to standard error, and writes what the rules
// say wherever it can.
struct StreamCase {
  const char* name;
  support::Stream in, out;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CheckerStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CheckerStreams, ExitZeroAndSayNothingOnStandardError) {
  using support::Stream;
  const StreamCase& c = GetParam();
  program::ChildRun result = run(checker(), {}, answer() + "\n", {c.in, c.out});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  if (c.out == Stream::captured)
    EXPECT_EQ(result.out, c.in == Stream::captured ? output(answer(), Verdict::accepted) : "\n");
}

using support::Stream;
INSTANTIATE_TEST_SUITE_P(Streams, CheckerStreams,
                         ::testing::Values(StreamCase{"InputClosed", Stream::closed, Stream::captured},
                                           StreamCase{"InputDevNull", Stream::dev_null, Stream::captured},
                                           StreamCase{"InputDirectory", Stream::directory, Stream::captured},
                                           StreamCase{"OutputDevFull", Stream::captured, Stream::dev_full},
                                           StreamCase{"OutputClosed", Stream::captured, Stream::closed},
                                           StreamCase{"InputClosedOutputFull", Stream::closed, Stream::dev_full},
                                           StreamCase{"InputDirectoryOutputClosed", Stream::directory, Stream::closed}),
                         [](const auto& info) { return std::string(info.param.name); });

// The echo is flushed before the gate runs, so it is written even when the
// run then dies while the exception unwinds: the checker's main linked with
// a gate that throws what main does not catch is killed by SIGABRT.
TEST(CheckerOutput, TheEchoIsWrittenBeforeTheGateRuns) {
  program::ChildRun result = run(DYING_CHECKER_PATH, {}, answer() + "\n");
  EXPECT_EQ(result.status, program::killed_by(SIGABRT)) << result.err;
  EXPECT_EQ(result.out, answer() + "\n");
}

TEST(CheckerOutput, ArgumentsAreIgnored) {
  program::ChildRun result = run(checker(), {"--help", answer()}, "");
  EXPECT_EQ(result.out, "\n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
