// The checker's call-frame information, read back with libdw: where the
// verdict rule is, what it says, and that nothing else touches r12..r15.
#include <dwarf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "solver/elf_image.h"
#include "support/checker_under_test.h"
#include "verdict_constants.h"

namespace {

using solver::RuleKind;

class CallFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto parsed = support::checker_image();
    ASSERT_TRUE(std::holds_alternative<solver::Image>(parsed)) << parsed.error().message;
    image = new solver::Image(std::get<solver::Image>(std::move(parsed)));
    answer = support::configured_answer();
  }
  static void TearDownTestSuite() { delete image; }

  static solver::Entry entry_of(const char* routine) {
    auto address = image->symbol(routine);
    EXPECT_TRUE(address) << routine << " is not in the symbol table";
    auto entry = image->entry_at(address.value_or(0));
    EXPECT_TRUE(entry) << routine << " has no frame description entry";
    EXPECT_EQ(entry.value_or(solver::Entry{}).start, address.value_or(0));
    return entry.value_or(solver::Entry{});
  }

  static inline solver::Image* image = nullptr;
  static inline std::string answer;
};

TEST_F(CallFrames, OnlyTheRaisersEntryGivesR12AValueRule) {
  solver::Entry raiser = entry_of("raise_verdict");
  std::vector<solver::Range> with_rule;
  for (const solver::Entry& entry : image->entries())
    for (const solver::RegisterRule& rule : image->rules_in(entry, model::dwarf::reg_r12))
      if (rule.kind == RuleKind::value) {
        with_rule.push_back(entry);
        break;
      }
  ASSERT_EQ(with_rule.size(), 1u);
  EXPECT_EQ(with_rule.front(), raiser);
}

TEST_F(CallFrames, RuleIsInForceFromFrameSetUpToTheRaisingCall) {
  solver::Entry raiser = entry_of("raise_verdict");
  std::vector<solver::RegisterRule> rows = image->rules_in(raiser, model::dwarf::reg_r12);
  ASSERT_FALSE(rows.empty());
  // push %rbp (1 byte) and mov %rsp,%rbp (3 bytes) come first, without the rule.
  for (const solver::RegisterRule& row : rows) {
    bool after_set_up = row.row.start >= raiser.start + 4;
    EXPECT_EQ(row.kind == RuleKind::value, after_set_up) << std::hex << row.row.start;
  }
  // The unwinder looks up the return address minus one, the raising call's last byte.
  auto at_call = image->rule_at(raiser.end - 1, model::dwarf::reg_r12);
  ASSERT_TRUE(at_call);
  EXPECT_EQ(at_call->kind, RuleKind::value);
  EXPECT_EQ(at_call->row.end, raiser.end);
}

TEST_F(CallFrames, RuleHasTheConfiguredOperationsInOrder) {
  auto rule = image->rule_at(entry_of("raise_verdict").end - 1, model::dwarf::reg_r12);
  ASSERT_TRUE(rule);
  ASSERT_TRUE(rule->expression_ok);
  std::vector<model::Op> expected;
  for (std::size_t g = 0; g < 4; ++g) {
    const std::uint8_t breg[] = {DW_OP_breg15, DW_OP_breg14, DW_OP_breg13, DW_OP_breg12};
    expected.insert(expected.end(), {{DW_OP_constu, configured_rule.x[g]},
                                     {DW_OP_constu, configured_rule.y[g]},
                                     {DW_OP_constu, configured_rule.z[g]},
                                     {breg[g], 0},
                                     {DW_OP_plus, 0},
                                     {DW_OP_xor, 0},
                                     {DW_OP_xor, 0}});
  }
  expected.insert(expected.end(), {{DW_OP_plus, 0}, {DW_OP_plus, 0}, {DW_OP_plus, 0}});
  EXPECT_EQ(rule->expression, expected);
}

// Evaluates the expression the way an unwinder does, CFA first.
std::uint64_t evaluate(const std::vector<model::Op>& ops, const std::array<std::uint64_t, 16>& regs,
                       std::uint64_t cfa) {
  std::vector<std::uint64_t> stack{cfa};
  for (const model::Op& op : ops) {
    if (op.atom == DW_OP_constu) {
      stack.push_back(op.number);
    } else if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg15) {
      stack.push_back(regs[op.atom - DW_OP_breg0] + op.number);
    } else if ((op.atom == DW_OP_plus || op.atom == DW_OP_xor) && stack.size() >= 2) {
      std::uint64_t b = stack.back();
      stack.pop_back();
      std::uint64_t a = stack.back();
      stack.back() = op.atom == DW_OP_plus ? a + b : a ^ b;
    } else {
      ADD_FAILURE() << "unexpected operation " << int(op.atom);
      return 1;
    }
  }
  return stack.back();
}

std::array<std::uint64_t, 16> staged(const std::string& answer) {
  std::array<std::uint64_t, 16> regs{};
  for (int w = 0; w < 4; ++w) std::memcpy(&regs[12 + w], answer.data() + 5 + 8 * w, 8);
  return regs;
}

TEST_F(CallFrames, RuleIsZeroForTheAnswerOnlyWhateverTheCfa) {
  auto rule = image->rule_at(entry_of("raise_verdict").end - 1, model::dwarf::reg_r12);
  ASSERT_TRUE(rule);
  for (std::uint64_t cfa : {0ULL, 0x7ffc12345670ULL, ~0ULL}) {
    EXPECT_EQ(evaluate(rule->expression, staged(answer), cfa), 0u);
    for (std::size_t position = 5; position < 37; position += 3) {
      std::string changed = answer;
      changed[position] ^= 0x01;
      EXPECT_NE(evaluate(rule->expression, staged(changed), cfa), 0u) << "position " << position;
    }
  }
}

TEST_F(CallFrames, GateRecordsNoRuleForTheStagingRegisters) {
  solver::Entry gate = entry_of("check_answer");
  for (int reg = 12; reg <= 15; ++reg) {
    std::vector<solver::RegisterRule> rows = image->rules_in(gate, reg);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().row.end, gate.end) << "rows must cover the whole routine";
    for (const solver::RegisterRule& row : rows)
      EXPECT_EQ(row.kind, RuleKind::same_value) << "r" << reg << " at " << std::hex << row.row.start;
  }
}

TEST_F(CallFrames, RaiserSavesOnlyTheFramePointer) {
  solver::Entry raiser = entry_of("raise_verdict");
  for (int reg = 13; reg <= 15; ++reg)
    for (const solver::RegisterRule& row : image->rules_in(raiser, reg))
      EXPECT_EQ(row.kind, RuleKind::same_value) << "r" << reg;
  auto rbp = image->rule_at(raiser.end - 1, model::dwarf::reg_rbp);
  ASSERT_TRUE(rbp);
  EXPECT_EQ(rbp->kind, RuleKind::location);
}

}  // namespace
