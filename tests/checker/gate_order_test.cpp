// The order in which the gate reads the answer, read back from the file's
// instructions: no output shows it.  Lead 0 to 4, then the tail from 41 down
// to 37, then the staging loads W4 into r15 first and W1 into r12 last, then
// an ordinary call of the raiser.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <vector>

#include "solver/solver.h"
#include "support/checker_under_test.h"

namespace {

// One instruction of the gate that matters for the order.
struct Step {
  enum Kind { compare, branch, load, call, other } kind;
  std::int64_t position = -1;     // the answer byte compared or the word's first byte
  x86_reg reg = X86_REG_INVALID;  // the register loaded
  std::uint64_t target = 0;       // a call's destination
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
  static const char* kinds[] = {"compare", "branch", "load", "call", "other"};
  return out << kinds[step.kind] << "(" << step.position << ", reg " << step.reg << ", 0x" << std::hex << step.target
             << std::dec << ")";
}

class GateOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = program::read_bytes(support::checker_path(), 256 << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    auto solved = solver::solve(*bytes);
    ASSERT_TRUE(std::holds_alternative<solver::Solution>(solved)) << solved.error().message;
    solution = std::get<solver::Solution>(solved);
    auto parsed = support::checker_image();
    ASSERT_TRUE(std::holds_alternative<solver::Image>(parsed));
    const solver::Image& image = std::get<solver::Image>(parsed);
    auto code = image.code(solution.gate_routine);
    ASSERT_TRUE(code);

    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insns = nullptr;
    std::size_t count = cs_disasm(handle, code->data(), code->size(), solution.gate_routine.start, 0, &insns);
    for (std::size_t i = 0; i < count; ++i) steps.push_back(step_of(insns[i]));
    cs_free(insns, count);
  }
  void TearDown() override {
    if (handle) cs_close(&handle);
  }

  Step step_of(const cs_insn& insn) const {
    const cs_x86& x86 = insn.detail->x86;
    auto memory_at = [&](int i) {
      return x86.op_count == 2 && x86.operands[i].type == X86_OP_MEM && x86.operands[i].mem.base == X86_REG_RDI &&
             x86.operands[i].mem.index == X86_REG_INVALID;
    };
    if (insn.id == X86_INS_CMP && memory_at(0) && x86.operands[0].size == 1)
      return {Step::compare, x86.operands[0].mem.disp};
    if (insn.id == X86_INS_MOV && memory_at(1) && x86.operands[0].type == X86_OP_REG && x86.operands[1].size == 8)
      return {Step::load, x86.operands[1].mem.disp, x86.operands[0].reg};
    if (insn.id == X86_INS_CALL && x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM)
      return {Step::call, -1, X86_REG_INVALID, static_cast<std::uint64_t>(x86.operands[0].imm)};
    if (insn.id == X86_INS_JNE) return {Step::branch};
    // Any other write of a staging register would change what the rule sees:
    // it shows up as a load from nowhere.
    cs_regs read, written;
    std::uint8_t read_count = 0, written_count = 0;
    if (cs_regs_access(handle, &insn, read, &read_count, written, &written_count) == CS_ERR_OK)
      for (std::uint8_t i = 0; i < written_count; ++i)
        for (x86_reg staging : {X86_REG_R12, X86_REG_R13, X86_REG_R14, X86_REG_R15})
          if (cs_reg_name(handle, written[i]) &&
              std::string_view(cs_reg_name(handle, written[i])).starts_with(cs_reg_name(handle, staging)))
            return {Step::load, -1, staging};
    return {Step::other};
  }

  // The steps that matter, in program order.
  std::vector<Step> significant() const {
    std::vector<Step> kept;
    for (const Step& step : steps)
      if (step.kind != Step::other && step.kind != Step::branch) kept.push_back(step);
    return kept;
  }

  csh handle = 0;
  solver::Solution solution;
  std::vector<Step> steps;
};

TEST_F(GateOrder, ComparesLeadUpThenTailDownThenStagesFromR15ToR12AndCalls) {
  std::vector<Step> expected;
  for (int position : {0, 1, 2, 3, 4, 41, 40, 39, 38, 37}) expected.push_back({Step::compare, position});
  expected.push_back({Step::load, 29, X86_REG_R15});
  expected.push_back({Step::load, 21, X86_REG_R14});
  expected.push_back({Step::load, 13, X86_REG_R13});
  expected.push_back({Step::load, 5, X86_REG_R12});
  expected.push_back({Step::call, -1, X86_REG_INVALID, solution.raiser.start});
  EXPECT_EQ(significant(), expected);
}

TEST_F(GateOrder, EveryComparisonIsFollowedByItsOwnBranch) {
  // A comparison whose branch is missing or moved would let a wrong byte through.
  std::size_t compares = 0;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == Step::compare) {
      ++compares;
      ASSERT_LT(i + 1, steps.size());
      EXPECT_EQ(steps[i + 1].kind, Step::branch) << "after the comparison of position " << steps[i].position;
    }
  EXPECT_EQ(compares, 10u);
}

}  // namespace
