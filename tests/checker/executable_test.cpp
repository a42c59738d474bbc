// Properties of the checker executable as a file: statically linked, a
// stack that is not executable, and nothing of the answer stored in it.
#include <elf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <memory>

#include "support/checker_under_test.h"

namespace {

class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes = support::read_file(support::checker_path());
    answer = support::configured_answer();
    ASSERT_EQ(answer.size(), 42u);
    elf_version(EV_CURRENT);
    elf.reset(elf_memory(bytes.data(), bytes.size()));
    ASSERT_TRUE(elf);
    std::size_t count = 0;
    ASSERT_EQ(elf_getphdrnum(elf.get(), &count), 0);
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr phdr;
      ASSERT_TRUE(gelf_getphdr(elf.get(), static_cast<int>(i), &phdr));
      segments.push_back(phdr);
    }
  }

  bool contains(std::string_view needle) const { return bytes.find(needle) != std::string::npos; }

  std::string bytes, answer;
  std::unique_ptr<Elf, int (*)(Elf*)> elf{nullptr, elf_end};
  std::vector<GElf_Phdr> segments;
};

TEST_F(Executable, HasNoInterpreterAndNeedsNoLibrary) {
  for (const GElf_Phdr& phdr : segments) EXPECT_NE(phdr.p_type, PT_INTERP);
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr shdr;
    ASSERT_TRUE(gelf_getshdr(scn, &shdr));
    if (shdr.sh_type != SHT_DYNAMIC) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    ASSERT_TRUE(data);
    for (std::size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Dyn dyn;
      ASSERT_TRUE(gelf_getdyn(data, static_cast<int>(i), &dyn));
      EXPECT_NE(dyn.d_tag, DT_NEEDED);
    }
  }
}

TEST_F(Executable, StackIsNotExecutable) {
  bool found = false;
  for (const GElf_Phdr& phdr : segments)
    if (phdr.p_type == PT_GNU_STACK) {
      found = true;
      EXPECT_EQ(phdr.p_flags & PF_X, 0u);
    }
  EXPECT_TRUE(found) << "without PT_GNU_STACK the kernel makes the stack executable";
}

TEST_F(Executable, FindsFrameDescriptionsThroughTheSortedTable) {
  bool found = false;
  for (const GElf_Phdr& phdr : segments) found |= phdr.p_type == PT_GNU_EH_FRAME;
  EXPECT_TRUE(found);
}

TEST_F(Executable, HoldsNoTraceOfTheAnswer) {
  EXPECT_FALSE(contains(answer.substr(0, 5))) << "the lead as a string";
  EXPECT_FALSE(contains(answer.substr(37, 5))) << "the tail as a string";
  for (std::size_t w = 0; w < 4; ++w) EXPECT_FALSE(contains(answer.substr(5 + 8 * w, 8))) << "body word " << w + 1;
  for (std::size_t i = 0; i + 6 <= answer.size(); ++i)
    EXPECT_FALSE(contains(answer.substr(i, 6))) << "the run at position " << i;
}

// The wrong link quietly falls back to the other unwinder, so look at what
// the executable actually carries: each unwinder's own internal routines.
TEST(Unwinder, IsTheConfiguredOne) {
  auto parsed = support::checker_image();
  ASSERT_TRUE(std::holds_alternative<solver::Image>(parsed)) << parsed.error().message;
  const solver::Image& image = std::get<solver::Image>(parsed);
  if (!image.symbol("main")) GTEST_SKIP() << "no symbol table to tell by";
  const std::pair<std::string_view, std::vector<const char*>> families[] = {
      {"gnu", {"uw_frame_state_for", "execute_cfa_program", "execute_stack_op"}},
      {"llvm", {"__unw_step", "__unw_init_local", "__unw_resume"}},
      {"nongnu", {"_ULx86_64_step", "_ULx86_64_init_local", "_ULx86_64_dwarf_step"}},
  };
  for (const auto& [family, internals] : families)
    for (const char* name : internals)
      EXPECT_EQ(image.symbol(name).has_value(), family == EXPECTED_UNWINDER) << family << ": " << name;
}

}  // namespace
