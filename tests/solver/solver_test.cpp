// The solver on checkers, stripped and not, and on files that are not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "model/answer_layout.h"
#include "model/cfi_escape.h"
#include "support/checker_under_test.h"
#include "support/scratch_folder.h"
#include "verdict_constants.h"

namespace {

namespace fs = std::filesystem;
using support::run;

const std::string solve = SOLVE_PATH;

std::string checker() { return support::checker_path(); }
std::string answer() { return support::configured_answer(); }

class Solver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir.emplace();
    stripped = (*dir / "checker.stripped").string();
    ASSERT_EQ(run(STRIP_PATH, {"--strip-all", "-o", stripped, checker()}).status, 0);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string write(const std::string& name, std::string_view bytes) {
    std::string path = (*dir / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    return path;
  }

  static inline std::optional<support::ScratchFolder> dir;
  static inline std::string stripped;
};

TEST_F(Solver, RecoversTheAnswerWithOrWithoutSymbols) {
  for (const std::string& file : {checker(), stripped}) {
    program::ChildRun result = run(solve, {file});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, answer() + "\n") << file;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Solver, AnswersItFindsAreAcceptedByTheStrippedChecker) {
  program::ChildRun first = run(solve, {stripped});
  program::ChildRun other = run(solve, {"--other", stripped});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out, first.out);
  std::string token = other.out.substr(0, other.out.size() - 1);
  ASSERT_EQ(token.size(), 42u);
  for (char c : token) EXPECT_TRUE(model::is_body_byte(c)) << "not one typeable token";
  EXPECT_EQ(token.substr(0, 5), answer().substr(0, 5));
  EXPECT_EQ(token.substr(37), answer().substr(37));
  for (const std::string& input : {first.out, other.out}) {
    program::ChildRun verdict = run(stripped, {}, input);
    EXPECT_EQ(verdict.out, input + "yes \n1");
  }
}

TEST_F(Solver, ExplainsTheGateAndTheRule) {
  program::ChildRun result = run(solve, {"--explain", stripped});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string& text = result.out;
  std::string a = answer();
  char line[64];
  for (std::size_t position : {0, 1, 2, 3, 4, 41, 40, 39, 38, 37}) {
    std::snprintf(line, sizeof line, "position %2zu == 0x%02x '%c'", position, static_cast<unsigned char>(a[position]),
                  a[position]);
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The tail is listed from its last byte, as the gate compares it.
  EXPECT_LT(text.find("position 41"), text.find("position 37"));
  const char* registers[] = {"r15 = W4 = answer bytes 29-36", "r14 = W3 = answer bytes 21-28",
                             "r13 = W2 = answer bytes 13-20", "r12 = W1 = answer bytes 5-12"};
  for (std::size_t g = 0; g < 4; ++g) {
    std::string term = "T" + std::to_string(g + 1) + " = " + model::hex64(configured_rule.x[g]) + " xor " +
                       model::hex64(configured_rule.y[g]) + " xor (" + model::hex64(configured_rule.z[g]) + " + ";
    EXPECT_NE(text.find(term), std::string::npos) << term;
    EXPECT_NE(text.find(registers[g]), std::string::npos) << registers[g];
  }
  EXPECT_NE(text.find("S = T1 + T2 + T3 + T4"), std::string::npos);
  EXPECT_NE(text.find("answer: " + a + "\n"), std::string::npos);
}

struct BadFile {
  const char* name;
  std::string path;
  std::string reason;
};

TEST_F(Solver, RefusesBadFilesWithOneLineAndNoOutput) {
  std::string elf = support::read_file(stripped);
  std::vector<BadFile> cases{
      {"missing", (*dir / "no-such-file").string(), "No such file or directory"},
      {"a directory", dir->string(), "a directory, not a file"},
      {"empty", write("empty", ""), "not an ELF file"},
      {"text", write("text", "#!/bin/sh\necho yes\n"), "not an ELF file"},
      {"ELF magic only", write("magic", elf.substr(0, 16)), "truncated: shorter than an ELF header"},
      {"truncated to its headers", write("headers", elf.substr(0, 4096)), "truncated"},
      {"truncated by one byte", write("short", elf.substr(0, elf.size() - 1)), "truncated"},
      {"32-bit ELF", write("elf32", std::string(elf).replace(4, 1, "\x01")), "not a 64-bit little-endian ELF"},
      {"another machine", write("arm", std::string(elf).replace(18, 2, std::string("\xb7\x00", 2))),
       "not an x86-64 executable"},
      // solve itself, a static program: some of the call-frame entries of
      // the libraries linked in cannot be decoded, which the reason counts.
      {"an ELF without the rule", solve, "call-frame entry gives r12 a value rule"},
      // What a checker is handed out in names the command that unpacks it.
      {"the handed-out archive", DIST_ARCHIVE_PATH,
       std::string("an archive, not a checker; unpack it first: `tar xzf ") + DIST_ARCHIVE_PATH + "`"},
      {"a tar", write("checker.tar", std::string(257, '\0') + "ustar" + std::string(250, '\0')),
       "an archive, not a checker; unpack it first: `tar xf " + (*dir / "checker.tar").string() + "`"},
      {"a zip", write("checker.zip", "PK\x03\x04" + elf),
       "an archive, not a checker; unpack it first: `unzip " + (*dir / "checker.zip").string() + "`"},
  };
  if (geteuid() != 0) {
    std::string locked = write("locked", elf);
    chmod(locked.c_str(), 0);
    cases.push_back({"unreadable", locked, "Permission denied"});
  }
  for (const BadFile& c : cases) {
    program::ChildRun result = run(solve, {c.path});
    EXPECT_EQ(result.signal, 0) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err.find("solve: " + c.path + ": "), 0u) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
  }
}

TEST_F(Solver, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--bogus", stripped}, {"--bogus"}, {"--other"}, {stripped, stripped, stripped}}) {
    program::ChildRun result = run(solve, args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("usage: solve"), std::string::npos);
  }
}

}  // namespace
