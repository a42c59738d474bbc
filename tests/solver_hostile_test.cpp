// The solver on crafted hostile files, made by damaging a small checker-like
// executable: each ends in an answer or in one clear reason, never a crash,
// a hang or a read out of bounds (run it in the sanitizer build).
#include <gelf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "run_program.h"
#include "solver.h"
#include "verdict_constants.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Section {
  std::size_t offset = 0, size = 0;
};

class HostileFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string text = testing_support::read_file(MINI_CHECKER_PATH);
    original.assign(text.begin(), text.end());
    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(text.data(), text.size());
    ASSERT_TRUE(elf);
    std::size_t names;
    ASSERT_EQ(elf_getshdrstrndx(elf, &names), 0);
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
      GElf_Shdr shdr;
      gelf_getshdr(scn, &shdr);
      std::string name = elf_strptr(elf, names, shdr.sh_name);
      if (name == ".eh_frame") eh_frame = {shdr.sh_offset, shdr.sh_size};
      if (name == ".text") text_section = {shdr.sh_offset, shdr.sh_size};
    }
    GElf_Ehdr ehdr;
    gelf_getehdr(elf, &ehdr);
    section_headers = ehdr.e_shoff;
    elf_end(elf);
    ASSERT_GT(eh_frame.size, 0u);

    for (const verdict::Piece& piece : verdict::instruction_pieces(configured_rule))
      rule_bytes.insert(rule_bytes.end(), piece.bytes.begin(), piece.bytes.end());
    rule = find(rule_bytes, eh_frame);
    ASSERT_NE(rule, 0u) << "the rule's bytes are not in .eh_frame";
    // The FDE holding the rule: walk the entries' 4-byte lengths.
    for (std::size_t at = eh_frame.offset; at < eh_frame.offset + eh_frame.size;) {
      std::uint32_t length;
      std::memcpy(&length, &original[at], 4);
      if (rule > at && rule < at + 4 + length) raiser_fde = at;
      at += 4 + length;
      if (length == 0) break;
    }
    ASSERT_NE(raiser_fde, 0u);
  }

  static std::size_t find(const Bytes& needle, Section within) {
    auto begin = original.begin() + within.offset;
    auto at = std::search(begin, begin + within.size, needle.begin(), needle.end());
    return at == begin + within.size ? 0 : at - original.begin();
  }

  static Bytes patched(std::function<void(Bytes&)> change) {
    Bytes bytes = original;
    change(bytes);
    return bytes;
  }

  template <typename T>
  static void put(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
  }

  static inline Bytes original, rule_bytes;
  static inline Section eh_frame, text_section;
  static inline std::size_t rule = 0, raiser_fde = 0, section_headers = 0;
};

// One clean outcome: an accepted-looking answer, or a single-line reason.
::testing::AssertionResult ends_cleanly(const Bytes& bytes, std::string* reason_out = nullptr) {
  auto result = solver::solve(bytes);
  if (auto* reason = std::get_if<std::string>(&result)) {
    if (reason_out) *reason_out = *reason;
    if (reason->empty() || reason->find('\n') != std::string::npos)
      return ::testing::AssertionFailure() << "unclear reason '" << *reason << "'";
    return ::testing::AssertionSuccess();
  }
  const std::string& answer = std::get<solver::Solution>(result).answer;
  if (answer.size() != 42) return ::testing::AssertionFailure() << "answer of " << answer.size() << " bytes";
  if (reason_out) reason_out->clear();
  return ::testing::AssertionSuccess();
}

TEST_F(HostileFiles, TheUndamagedFileIsSolved) {
  auto result = solver::solve(original);
  ASSERT_TRUE(std::holds_alternative<solver::Solution>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<solver::Solution>(result).answer,
            testing_support::read_file(ANSWER_FILE_PATH));
}

struct Damage {
  const char* name;
  std::function<void(Bytes&)> change;
  const char* reason;  // what the one line must say
};

TEST_F(HostileFiles, EachDamageIsReportedClearly) {
  const std::size_t x1 = rule + 4 + 1;  // opcode, register, 2-byte length, DW_OP_constu
  const std::size_t expression_end = rule + rule_bytes.size();
  const Damage table[] = {
      {"section headers past the end", [](Bytes& b) { put<std::uint64_t>(b, 0x28, b.size() + 64); }, "truncated"},
      {"section headers partly past the end", [](Bytes& b) { put<std::uint64_t>(b, 0x28, b.size() - 64); }, "truncated"},
      {"program headers past the end", [](Bytes& b) { put<std::uint64_t>(b, 0x20, ~0ULL - 8); }, "truncated"},
      {"a section past the end",
       [&](Bytes& b) {
         // .eh_frame's header: find it among the headers by its offset field.
         for (std::size_t h = section_headers; h + 64 <= b.size(); h += 64) {
           std::uint64_t offset;
           std::memcpy(&offset, &b[h + 0x18], 8);
           if (offset == eh_frame.offset) put<std::uint64_t>(b, h + 0x20, 1ULL << 40);
         }
       },
       "truncated: a section lies past the end"},
      {"FDE length past the section", [&](Bytes& b) { put<std::uint32_t>(b, raiser_fde, 0x7ffffff0); }, "corrupt .eh_frame"},
      {"FDE length of the 64-bit escape", [&](Bytes& b) { put<std::uint32_t>(b, raiser_fde, 0xffffffff); }, "corrupt .eh_frame"},
      {"CIE length past the section", [&](Bytes& b) { put<std::uint32_t>(b, eh_frame.offset, 0x7ffffff0); },
       "corrupt .eh_frame"},
      {"rule for r13 instead", [&](Bytes& b) { b[rule + 1] = 13; }, "no call-frame entry gives r12 a value rule"},
      {"unknown opcode in the expression", [&](Bytes& b) { b[expression_end - 1] = 0xff; },
       "hold instructions that cannot be decoded"},
      {"DW_OP_nop in the expression", [&](Bytes& b) { b[expression_end - 1] = dwarf::DW_OP_nop; },
       "not a verdict rule: its operations differ"},
      {"endless ULEB128 constant",
       [&](Bytes& b) { std::fill(b.begin() + x1, b.begin() + expression_end, 0x80); },
       "not a verdict rule: its operations differ"},
      {"block length past the entry", [&](Bytes& b) { b[rule + 2] = 0xff; b[rule + 3] = 0x7f; },
       "hold instructions that cannot be decoded"},
      {"a gate comparison at the wrong position",
       [&](Bytes& b) {
         std::size_t at = find({0x80, 0x7f, 41}, text_section);  // cmpb $imm, 41(%rdi)
         ASSERT_NE(at, 0u);
         b[at + 2] = 40;
       },
       "not the lead and tail once each"},
  };
  for (const Damage& damage : table) {
    std::string reason;
    EXPECT_TRUE(ends_cleanly(patched(damage.change), &reason)) << damage.name;
    EXPECT_FALSE(reason.empty()) << damage.name << ": damaged, yet solved";
    EXPECT_NE(reason.find(damage.reason), std::string::npos) << damage.name << ": " << reason;
  }
}

// A second routine that carries the rule: refused when both do, and when
// only the decoy does, nobody calls it.
TEST_F(HostileFiles, RuleInAnotherEntryIsReported) {
  std::string text = testing_support::read_file(DECOY_CHECKER_PATH);
  Bytes decoy(text.begin(), text.end());
  std::string reason;
  EXPECT_TRUE(ends_cleanly(decoy, &reason));
  EXPECT_EQ(reason, "2 call-frame entries give r12 a value rule; a checker has one");
  // Turn the raiser's own rule (the first in the file) into one for r13.
  auto at = std::search(decoy.begin(), decoy.end(), rule_bytes.begin(), rule_bytes.end());
  ASSERT_NE(at, decoy.end());
  at[1] = 13;
  EXPECT_TRUE(ends_cleanly(decoy, &reason));
  EXPECT_EQ(reason, "no routine calls the routine that carries the rule");
}

// Found by fuzzing: a long r12 expression repeated over many rows once made
// the solver copy it for every row, past two gigabytes.
TEST_F(HostileFiles, LongExpressionOverManyRowsStaysSmall) {
  testing_support::Result result = testing_support::run(SOLVE_PATH, {HOG_CHECKER_PATH});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("2 call-frame entries give r12 a value rule"), std::string::npos) << result.err;
  EXPECT_LT(result.max_rss_kb, 128 * 1024) << "kilobytes";
}

TEST_F(HostileFiles, EveryTruncationIsReported) {
  for (std::size_t size = 0; size < original.size(); size += size < 128 ? 1 : 61) {
    std::string reason;
    EXPECT_TRUE(ends_cleanly(Bytes(original.begin(), original.begin() + size), &reason)) << size;
    EXPECT_FALSE(reason.empty()) << "truncated to " << size << " bytes, yet solved";
  }
}

TEST_F(HostileFiles, RandomDamageInTheFramesAndCodeEndsCleanly) {
  std::mt19937_64 random(2026);
  const Section targets[] = {eh_frame, text_section, {0, 64}, {section_headers, original.size() - section_headers}};
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes = original;
    const Section& target = targets[i % 4];
    for (int n = 1 + random() % 4; n > 0; --n) bytes[target.offset + random() % target.size] = random();
    EXPECT_TRUE(ends_cleanly(bytes)) << "damage " << i;
  }
}

}  // namespace
