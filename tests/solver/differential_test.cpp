// The checker against a model of its output rules written from the rules
// alone, over many generated inputs: random bytes, several tokens, near
// misses of the answer, zero bytes, bytes of 0x80 and above, leading blanks.
//
// DIFF_SEED (default below) and DIFF_COUNT (default 10000), decimal numbers,
// set the run; a mismatch prints the seed that regenerates just that input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>

#include "program/options.h"
#include "support/checker_under_test.h"
#include "verdict_constants.h"

namespace {

// The model.  Deliberately shares nothing with the checker or the generator
// but the configured constants and answer.
struct Model {
  std::string answer;
  std::uint64_t x[4], y[4], z[4];

  static bool white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string output(const std::string& input) const {
    // scanf("%100s"): skip white space, then take up to 100 other bytes.
    std::size_t i = 0;
    while (i < input.size() && white(input[i])) ++i;
    unsigned char buffer[1024] = {};
    for (std::size_t n = 0; n < 100 && i < input.size() && !white(input[i]); ++n, ++i) buffer[n] = input[i];
    std::string out;
    for (std::size_t n = 0; buffer[n]; ++n) out += static_cast<char>(buffer[n]);
    out += '\n';
    for (std::size_t p : {0, 1, 2, 3, 4, 37, 38, 39, 40, 41})
      if (buffer[p] != static_cast<unsigned char>(answer[p])) return out;
    // Group g reads r15, r14, r13, r12, holding the words at 29, 21, 13, 5.
    std::uint64_t sum = 0;
    for (int g = 0; g < 4; ++g) {
      std::uint64_t word = 0;
      for (int b = 7; b >= 0; --b) word = word << 8 | buffer[29 - 8 * g + b];
      sum += x[g] ^ y[g] ^ (z[g] + word);
    }
    return out + (sum == 0 ? "yes \n1" : "1");
  }
};

std::string generate(std::uint64_t seed, const std::string& answer) {
  std::mt19937_64 random(seed);
  auto below = [&](std::uint64_t n) { return random() % n; };
  auto any_byte = [&] { return static_cast<char>(below(256)); };
  const char blanks[] = " \t\n\v\f\r";
  auto blank = [&] { return blanks[below(6)]; };
  std::string input;
  switch (below(6)) {
    case 0:  // random bytes of any length
      for (std::uint64_t n = below(301); n > 0; --n) input += any_byte();
      break;
    case 1:  // tokens split by white space
      for (std::uint64_t t = below(5); t > 0; --t) {
        for (std::uint64_t n = below(4); n > 0; --n) input += blank();
        for (std::uint64_t n = below(120); n > 0; --n) input += static_cast<char>('!' + below(94));
      }
      break;
    default: {  // near misses of the answer, with what surrounds a token
      std::string token = answer;
      for (std::uint64_t n = below(4); n > 0; --n) {  // 0 changes: the answer itself
        std::size_t position = below(answer.size());
        switch (below(4)) {
          case 0: token[position] = '\0'; break;
          case 1: token[position] = static_cast<char>(0x80 + below(128)); break;
          case 2: token[position] = static_cast<char>('!' + below(94)); break;
          default: token[position] ^= static_cast<char>(1u << below(8)); break;
        }
      }
      if (below(4) == 0) token.resize(below(answer.size()));
      if (below(3) == 0)
        for (std::uint64_t n = below(80); n > 0; --n)
          token += static_cast<char>(below(2) ? any_byte() : '!' + below(94));
      for (std::uint64_t n = below(3) ? 0 : below(6); n > 0; --n) input += blank();
      input += token;
      if (below(2)) input += blank();
    }
  }
  return input;
}

// In decimal, as every seed and count is read; nothing when it is not one.
std::optional<std::uint64_t> env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? program::parse_u64(text) : fallback;
}

TEST(Differential, CheckerMatchesTheModel) {
  Model model{support::configured_answer(), {}, {}, {}};
  for (int g = 0; g < 4; ++g) {
    model.x[g] = configured_rule.x[g];
    model.y[g] = configured_rule.y[g];
    model.z[g] = configured_rule.z[g];
  }
  const std::string checker = support::checker_path();
  const std::optional<std::uint64_t> given_base = env_number("DIFF_SEED", 0x5eed2026),
                                     given_count = env_number("DIFF_COUNT", 10000);
  ASSERT_TRUE(given_base && given_count) << "DIFF_SEED and DIFF_COUNT are unsigned decimal numbers";
  const std::uint64_t base = *given_base, count = *given_count;
  std::uint64_t accepted = 0, mismatches = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t seed = base + i;
    std::string input = generate(seed, model.answer);
    std::string expected = model.output(input);
    accepted += expected.ends_with("yes \n1");
    program::ChildRun result = support::run(checker, {}, input);
    if (result.out != expected || result.status != 0 || !result.err.empty()) {
      ++mismatches;
      ADD_FAILURE() << "mismatch for DIFF_SEED=" << seed << " DIFF_COUNT=1 (exit " << result.status << ", signal "
                    << result.signal << ")";
      if (mismatches >= 10) break;
    }
  }
  std::printf("%llu inputs from DIFF_SEED=%llu, %llu accepted, %llu mismatches\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(base),
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(mismatches));
  EXPECT_GT(accepted, count / 100) << "the generator should reach the accepting path";
}

}  // namespace
