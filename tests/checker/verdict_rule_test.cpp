// The rule's model and encodings, and the answer form, on their own.
#include "model/verdict_rule.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include "model/answer_form.h"
#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "model/unwinder_limits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Leb128, KnownEncodings) {
  const std::pair<std::uint64_t, Bytes> unsigned_cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {624485, {0xe5, 0x8e, 0x26}},
      {~0ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [value, bytes] : unsigned_cases) EXPECT_EQ(model::dwarf::uleb128(value), bytes) << value;
  const std::pair<std::int64_t, Bytes> signed_cases[] = {
      {0, {0x00}}, {-1, {0x7f}}, {63, {0x3f}}, {64, {0xc0, 0x00}}, {-128, {0x80, 0x7f}},
  };
  for (const auto& [value, bytes] : signed_cases) {
    Bytes out;
    model::dwarf::append_sleb128(out, value);
    EXPECT_EQ(out, bytes) << value;
  }
}

TEST(Leb128, ReadRefusesRunawayAndOverlongValues) {
  Bytes endless(20, 0x80);
  std::size_t pos = 0;
  EXPECT_FALSE(model::dwarf::read_uleb128(endless.data(), endless.size(), pos));
  Bytes too_wide{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  pos = 0;
  EXPECT_FALSE(model::dwarf::read_uleb128(too_wide.data(), too_wide.size(), pos));
  Bytes widest = model::dwarf::uleb128(~0ULL);
  pos = 0;
  EXPECT_EQ(model::dwarf::read_uleb128(widest.data(), widest.size(), pos), ~0ULL);
  EXPECT_EQ(pos, widest.size());
}

const std::string body = "th3_unw1nd3r_c0mput3s_th3_v3rd1c";

TEST(DrawRule, SameSeedAndBodySameConstants) {
  model::Words words = model::words_of(body);
  EXPECT_EQ(model::draw_rule(7, words), model::draw_rule(7, words));
  model::Rule a = model::draw_rule(7, words), b = model::draw_rule(8, words);
  EXPECT_NE(a.x, b.x);
  EXPECT_NE(a.y, b.y);
}

TEST(DrawRule, EveryTermIsZeroForTheBodyAndOnlyForIt) {
  for (std::uint64_t seed : {0ULL, 1ULL, 20261220ULL, ~0ULL}) {
    model::Words words = model::words_of(body);
    model::Rule rule = model::draw_rule(seed, words);
    for (std::size_t g = 0; g < model::word_count; ++g)
      EXPECT_EQ(model::term(rule, g, words[model::group_word(g)]), 0u);
    for (std::size_t w = 0; w < model::word_count; ++w) {
      model::Words changed = words;
      changed[w] ^= 1ULL << (13 * w);
      EXPECT_NE(model::sum(rule, changed), 0u) << "word " << w + 1;
    }
  }
}

TEST(Instruction, BlockLengthCoversTheExpressionExactly) {
  for (std::uint64_t seed : {0ULL, 3ULL, 20261220ULL}) {
    Bytes bytes;
    for (const model::Piece& piece : model::instruction_pieces(model::draw_rule(seed, model::words_of(body))))
      bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], DW_CFA_val_expression);
    EXPECT_EQ(bytes[1], 12);
    std::size_t pos = 2;
    auto length = model::dwarf::read_uleb128(bytes.data(), bytes.size(), pos);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, bytes.size() - pos);
    EXPECT_GT(*length, 127u) << "the length itself takes two ULEB128 bytes";
  }
}

// Every constant is drawn with its top bit set, a group redrawn while its Z
// is not, so every answer and seed give a block of the same length: the
// layout that lets one checker be stamped into another.
TEST(DrawRule, EveryConstantTakesTenBytesWhateverTheAnswerAndSeed) {
  model::SplitMix64 bodies{42};
  std::size_t redrawn = 0;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    model::Words words{};
    for (auto& word : words) word = bodies.next();
    model::Rule rule = model::draw_rule(seed, words);
    for (const auto* constants : {&rule.x, &rule.y, &rule.z})
      for (std::uint64_t constant : *constants) ASSERT_EQ(model::dwarf::uleb128(constant).size(), 10u) << seed;
    EXPECT_EQ(model::sum(rule, words), 0u);
    std::size_t length = 0;
    for (const model::Piece& piece : model::expression_pieces(rule)) length += piece.bytes.size();
    ASSERT_EQ(length, model::rule_block_size) << seed;
    model::SplitMix64 first{seed};
    redrawn += (first.next() | model::constant_top_bit) != rule.x[0];
  }
  EXPECT_EQ(model::rule_block_size, 155u);
  EXPECT_GT(redrawn, 500u) << "about half the first groups need a second draw";
}

TEST(Instruction, SmallConstantsShortenTheBlock) {
  model::Rule rule;  // all constants zero: one byte each
  std::size_t length = 0;
  for (const model::Piece& piece : model::expression_pieces(rule)) length += piece.bytes.size();
  EXPECT_EQ(length, 4u * (3 * 2 + 2 + 3) + 3);
}

TEST(Operations, RoundTripAndRefuseAnyOtherShape) {
  model::Rule rule = model::draw_rule(5, model::words_of(body));
  std::vector<model::Op> ops = model::operations(rule);
  EXPECT_EQ(model::rule_from_operations(ops), rule);
  std::vector<model::Op> swapped = ops;
  std::swap(swapped[5], swapped[4]);  // xor before plus
  EXPECT_FALSE(model::rule_from_operations(swapped));
  std::vector<model::Op> other_register = ops;
  other_register[3].atom = DW_OP_breg14;
  EXPECT_FALSE(model::rule_from_operations(other_register));
  std::vector<model::Op> offset = ops;
  offset[3].number = 8;
  EXPECT_FALSE(model::rule_from_operations(offset));
  EXPECT_FALSE(model::rule_from_operations({ops.begin(), ops.end() - 1}));
}

// LLVM's libunwind 14 aborts on opcodes outside the few it evaluates; GNU's
// evaluates all of these.
TEST(Operations, StayWithinWhatBothUnwindersEvaluate) {
  std::vector<model::Op> ops = model::operations(model::draw_rule(9, model::words_of(body)));
  for (const model::Op& op : ops) EXPECT_TRUE(model::both_unwinders_evaluate(op.atom)) << int(op.atom);
  EXPECT_FALSE(model::both_unwinders_evaluate(DW_OP_nop));
  EXPECT_EQ(model::stack_depth(ops), 1u + 3 + 4) << "CFA, three terms, a group's four pushes";
  EXPECT_LE(model::stack_depth(ops), model::deepest_stack_every_unwinder_evaluates);
}

// The probes (bench/stack_depth.sh) measured it on every row of the matrix:
// GNU's unwinder (GCC 11 and 12) and the libunwind project's 1.6.2 evaluate
// a stack 64 entries deep, the CFA counted, and fail at 65; LLVM's libunwind
// (13 to 19) evaluates 99 and overruns its array at 100.  A change of the
// limit must come from measuring again, not from editing the constant.
TEST(Operations, DeepestStackIsTheOneMeasured) { EXPECT_EQ(model::deepest_stack_every_unwinder_evaluates, 64u); }

TEST(CancellingBody, IsPrintableDifferentAndAccepted) {
  model::Words words = model::words_of(body);
  model::Rule rule = model::draw_rule(11, words);
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    model::Words other = model::cancelling_body(rule, words, seed);
    EXPECT_NE(other, words);
    EXPECT_EQ(model::sum(rule, other), 0u);
    for (char c : model::body_of(other)) EXPECT_TRUE(model::is_body_byte(c));
  }
}

struct FormCase {
  const char* name;
  std::string answer;
  const char* message;  // empty: the answer fits
};

TEST(AnswerForm, RefusesWithThePositionAndTheFault) {
  const std::string good = "abcd{" + body + "2026}";
  const FormCase cases[] = {
      {"fits", good, ""},
      {"special bytes fit", "abcd{;$\\\"#'`~!@%^&*()[]{}<>?/|-_=+,.:0000}", ""},
      {"empty", "", "is 0 bytes long; an answer is exactly 42 bytes"},
      {"too short", good.substr(0, 41), "is 41 bytes long"},
      {"too long", good + "}", "is 43 bytes long"},
      {"a short body", "abcd{" + body.substr(1) + "2026}",
       "is 41 bytes long; an answer is exactly 42 bytes (the body is 31 bytes; it must be 32)"},
      {"a long body", "abcd{x" + body + "2026}", "(the body is 33 bytes; it must be 32)"},
      {"no body", "abcd{2026}", "(the body is 0 bytes; it must be 32)"},
      {"a short lead", "abc{" + body + "2026}",
       "is 41 bytes long; an answer is exactly 42 bytes (the lead has 3 "
       "letters before '{'; it must have 4)"},
      {"a long lead and a short body", "abcde{" + body.substr(2) + "2026}",
       "(the lead has 5 letters before '{'; it must have 4; and the body is 30 bytes; it must be 32)"},
      {"a short tail", "abcd{" + body + "202}", "(the tail has 3 digits before '}'; it must have 4)"},
      {"a short tail and a long body", "abcd{" + body + "xy202}",
       "(the tail has 3 digits before '}'; it must have 4; and the body is 34 bytes; it must be 32)"},
      {"digits the body or the tail may hold", "abcd{" + body + "20266}",
       "(the body and the tail's digits are 37 bytes; they must be 36)"},
      {"a lead not told: no brace after letters", "abcd" + body + "2026}",
       "is 41 bytes long; an answer is exactly 42 bytes"},
      {"a tail not told: no closing brace", "abcd{" + body + "2026", "is 41 bytes long; an answer is exactly 42 bytes"},
      {"a tail not told: no digits", "abcd{" + body + "}", "is 38 bytes long; an answer is exactly 42 bytes"},
      {"upper-case lead", "Abcd{" + body + "2026}", "position 0 holds 'A' (0x41), expected a lower-case ASCII letter"},
      {"digit in lead", "ab3d{" + body + "2026}", "position 2 holds '3' (0x33), expected a lower-case ASCII letter"},
      {"no opening brace", "abcd(" + body + "2026}", "position 4 holds '(' (0x28), expected '{'"},
      {"space in body", "abcd{" + body.substr(0, 10) + " " + body.substr(11) + "2026}",
       "position 15 holds byte 0x20, expected printable ASCII other than space"},
      {"tab in body", "abcd{\t" + body.substr(1) + "2026}", "position 5 holds byte 0x09"},
      {"non-ASCII in body", "abcd{" + body.substr(0, 31) + "\xe9" + "2026}", "position 36 holds byte 0xe9"},
      {"zero byte in body", "abcd{" + std::string(1, '\0') + body.substr(1) + "2026}", "position 5 holds byte 0x00"},
      {"letter in tail", "abcd{" + body + "20x6}", "position 39 holds 'x' (0x78), expected an ASCII digit"},
      {"no closing brace", "abcd{" + body + "2026)", "position 41 holds ')' (0x29), expected '}'"},
  };
  for (const FormCase& c : cases) {
    auto form = model::check_answer_form(c.answer);
    if (*c.message == '\0') {
      EXPECT_TRUE(form.ok()) << c.name << ": " << form.error().message;
    } else {
      ASSERT_FALSE(form.ok()) << c.name;
      EXPECT_NE(form.error().message.find(c.message), std::string::npos) << c.name << ": " << form.error().message;
      // A length that names no part says nothing more: no part is guessed.
      if (std::string_view(c.message).ends_with("exactly 42 bytes"))
        EXPECT_TRUE(form.error().message.ends_with("exactly 42 bytes")) << c.name << ": " << form.error().message;
    }
  }
}

}  // namespace
