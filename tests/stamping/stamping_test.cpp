// Stamping, the proof and the batch, from the inside: where a base checker's
// answer lies, what a stamp changes, each step of the proof failing on its
// own, and a batch that names the team at fault and leaves nothing.
#include "stamping/stamping.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "model/cfi_escape.h"
#include "model/verdict_rule.h"
#include "package/archive.h"
#include "program/files.h"
#include "program/options.h"
#include "stamping/proof.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "variants/base_checker/carried_base_checker.h"
#include "variants/batch/batch.h"
#include "variants/staging/staging.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  Bytes bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

const std::string configured_answer = read_text(ANSWER_FILE_PATH);
const std::string other_answer = "abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}";

stamping::BaseChecker dist_base_checker() {
  auto read = stamping::read_base_checker(read_bytes(DIST_CHECKER_PATH));
  if (!read) ADD_FAILURE() << read.error().message;
  return *std::move(read);
}

std::string refusal(Bytes bytes) {
  auto read = stamping::read_base_checker(std::move(bytes));
  return read ? "(accepted)" : read.error().message;
}

TEST(BaseChecker, PlacesAreTheGateImmediatesAndTheTwelveConstants) {
  stamping::BaseChecker checker = dist_base_checker();
  EXPECT_EQ(checker.answer, configured_answer);
  ASSERT_EQ(checker.gate.size(), 10u);
  for (const stamping::GatePlace& place : checker.gate)
    EXPECT_EQ(checker.bytes[place.offset], static_cast<std::uint8_t>(configured_answer[place.position]));
  std::vector<stamping::Region> regions = checker.regions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_LT(regions[0].size, 128u) << "the gate's immediates lie in one routine";
  EXPECT_EQ(regions[1].size, 3 * 38 + 2 * 11 + 10) << "from X1's first byte to Z4's last: groups of 38 bytes";
  for (const auto& group : checker.constants)
    for (std::size_t offset : group) EXPECT_EQ(checker.bytes[offset - 1], 0x10) << "DW_OP_constu before it";
}

TEST(BaseChecker, StampedForItsOwnAnswerIsItself) {
  stamping::BaseChecker checker = dist_base_checker();
  EXPECT_EQ(stamping::stamp(checker, configured_answer, program::parse_u64(read_text(RULE_SEED_FILE_PATH)).value()),
            Bytes(checker.bytes.begin(), checker.bytes.end()));
}

TEST(BaseChecker, AStampChangesOnlyThePlaces) {
  stamping::BaseChecker checker = dist_base_checker();
  Bytes stamped = stamping::stamp(checker, other_answer, 7);
  ASSERT_EQ(stamped.size(), checker.bytes.size());
  std::vector<stamping::Region> regions = checker.regions();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < stamped.size(); ++i) {
    if (stamped[i] == checker.bytes[i]) continue;
    ++changed;
    bool inside = false;
    for (const stamping::Region& region : regions) inside |= i >= region.offset && i < region.offset + region.size;
    EXPECT_TRUE(inside) << "offset " << i;
  }
  EXPECT_GT(changed, 100u);
  EXPECT_TRUE(stamping::proof::prove(stamped, other_answer).ok());
}

Bytes with_header(Bytes bytes, void (*change)(Elf64_Ehdr&)) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  change(header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(BaseChecker, RefusesFilesNotOfTheLayoutWithTheReason) {
  Bytes dist = read_bytes(DIST_CHECKER_PATH);
  Bytes appended = dist;
  appended.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"not stripped", read_bytes(CHECKER_PATH), "not stripped"},
      {"section headers removed",
       with_header(dist, [](Elf64_Ehdr& h) { h.e_shoff = 0, h.e_shnum = 0, h.e_shstrndx = 0; }), "no section headers"},
      {"a byte appended", appended, "do not end the file"},
      {"shorter constants", read_bytes(OLD_LAYOUT_CHECKER_PATH), "built before every constant took ten bytes"},
      {"not ELF", Bytes(4096, 'x'), "not an ELF file"},
  };
  for (const Case& c : cases)
    EXPECT_NE(refusal(c.bytes).find(c.reason), std::string::npos) << c.name << ": " << refusal(c.bytes);
}

// A made-up file and what a solver would have read from it: the gate's
// immediates at the start, then the raiser's instructions, which hold the
// rule's bytes once between bytes of filler.  Each case below changes one
// thing about it that no real checker gives the solver.
struct MadeUp {
  Bytes bytes;
  solver::Solution solution;
  Bytes rule;  // the rule's instruction, encoded
  static constexpr std::size_t instructions_at = 40, rule_at = instructions_at + 4;
};

MadeUp made_up() {
  MadeUp m;
  solver::Solution& s = m.solution;
  s.answer = other_answer;
  s.rule =
      model::draw_rule(7, model::words_of(std::string_view(other_answer).substr(model::body_offset, model::body_size)));
  for (const model::Piece& piece : model::instruction_pieces(s.rule))
    m.rule.insert(m.rule.end(), piece.bytes.begin(), piece.bytes.end());
  m.bytes.assign(MadeUp::instructions_at + 2 * m.rule.size() + 16, 0xcc);
  std::size_t at = 2;
  auto gate_byte = [&](std::size_t position) {
    const auto value = static_cast<std::uint8_t>(other_answer[position]);
    s.gate.push_back({position, value, 0x400000 + at, at});
    m.bytes[at] = value;
    at += 3;
  };
  for (std::size_t i = 0; i < model::lead_size; ++i) gate_byte(model::lead_offset + i);
  for (std::size_t i = 0; i < model::tail_size; ++i) gate_byte(model::tail_offset + i);
  s.raiser.instructions_offset = MadeUp::instructions_at;
  s.raiser.instructions_size = m.bytes.size() - MadeUp::instructions_at;
  std::copy(m.rule.begin(), m.rule.end(), m.bytes.begin() + MadeUp::rule_at);
  return m;
}

TEST(BaseChecker, PlacesAreWhereTheSolverReadThem) {
  MadeUp m = made_up();
  auto placed = stamping::place_base_checker(m.bytes, m.solution);
  ASSERT_TRUE(placed.ok()) << placed.error().message;
  ASSERT_EQ(placed->gate.size(), m.solution.gate.size());
  for (std::size_t i = 0; i < m.solution.gate.size(); ++i) {
    EXPECT_EQ(placed->gate[i].position, m.solution.gate[i].position);
    EXPECT_EQ(placed->gate[i].offset, m.solution.gate[i].immediate_offset);
  }
  EXPECT_EQ(placed->constants[0][0], MadeUp::rule_at + 5) << "the opcode, r12, two bytes of length, constu";
  EXPECT_EQ(stamping::stamp(*placed, other_answer, 7), m.bytes) << "stamped for what it holds, it is itself";
}

TEST(BaseChecker, WhatTheSolverReadMustStandOnceWhereItSays) {
  struct Case {
    const char* name;
    std::function<void(MadeUp&)> change;
    const char* reason;
  } cases[] = {
      {"the rule twice among the raiser's instructions",
       [](MadeUp& m) {
         std::copy(m.rule.begin(), m.rule.end(), m.bytes.begin() + MadeUp::rule_at + m.rule.size() + 4);
       },
       "the rule's bytes do not stand once among its entry's instructions"},
      {"a byte of the rule changed", [](MadeUp& m) { m.bytes[MadeUp::rule_at + 30] ^= 1; },
       "the rule's bytes do not stand once among its entry's instructions"},
      {"the rule before the raiser's instructions",
       [](MadeUp& m) {
         m.solution.raiser.instructions_offset = MadeUp::rule_at + 1;
         m.solution.raiser.instructions_size = m.bytes.size() - (MadeUp::rule_at + 1);
       },
       "the rule's bytes do not stand once among its entry's instructions"},
      {"the raiser's instructions not told apart", [](MadeUp& m) { m.solution.raiser.instructions_size = 0; },
       "the raiser's call-frame instructions cannot be told apart in the file"},
      {"the raiser's instructions past the file's end", [](MadeUp& m) { ++m.solution.raiser.instructions_size; },
       "the raiser's call-frame instructions cannot be told apart in the file"},
      {"a gate immediate whose byte is not its value",
       [](MadeUp& m) { m.bytes[m.solution.gate[4].immediate_offset] ^= 0x20; },
       "the gate's immediate bytes are not where its instructions say"},
      {"a gate immediate past the file's end", [](MadeUp& m) { m.solution.gate[9].immediate_offset = m.bytes.size(); },
       "the gate's immediate bytes are not where its instructions say"},
  };
  for (const Case& c : cases) {
    MadeUp m = made_up();
    c.change(m);
    auto placed = stamping::place_base_checker(m.bytes, m.solution);
    EXPECT_EQ(placed.ok() ? "(accepted)" : placed.error().message, c.reason) << c.name;
  }
}

TEST(BaseChecker, TheCarriedOneHoldsOnlyItsPlaceholder) {
  auto read = stamping::read_base_checker(read_bytes(CARRIED_BASE_CHECKER_PATH));
  ASSERT_TRUE(std::holds_alternative<stamping::BaseChecker>(read)) << read.error().message;
  const std::string& answer = std::get<stamping::BaseChecker>(read).answer;
  EXPECT_NE(answer, configured_answer);
  EXPECT_EQ(answer.substr(0, 5), "base{");
}

// The shared stretches the build compressed are those of the bytes it
// carries: a stamp with the carried base checker compresses none of them again.
TEST(BaseChecker, TheCarriedStretchesBelongToTheCarriedBytes) {
  std::span<const unsigned char> carried = variants::base_checker::carried_bytes();
  auto read = stamping::read_base_checker(carried, nullptr);
  ASSERT_TRUE(std::holds_alternative<stamping::BaseChecker>(read)) << read.error().message;
  const stamping::BaseChecker& checker = std::get<stamping::BaseChecker>(read);
  std::vector<package::Region> varying;
  for (const stamping::Region& r : checker.regions()) varying.push_back({r.offset, r.size});
  const package::ArchiveMaker maker(checker.bytes, varying, 0, variants::base_checker::carried_stretches_bytes());
  EXPECT_EQ(maker.compressed_here(), 0u);
  auto archive = maker.make(checker.bytes);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(archive)) << archive.error().message;
  auto fresh = package::ArchiveMaker(checker.bytes, varying, 0).make(checker.bytes);
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(archive) == std::get<std::vector<std::uint8_t>>(fresh));
}

TEST(Seed, ComesFromTheAnswerAlone) {
  auto seed = stamping::seed_for_answer(other_answer);
  ASSERT_TRUE(seed.ok()) << seed.error().message;
  EXPECT_EQ(*seed, *stamping::seed_for_answer(other_answer));
  EXPECT_NE(*seed, *stamping::seed_for_answer(configured_answer));
}

// Pinned seeds of answers given without one: while these hold, a stamp made
// again from the same answer is the same file.  A change to the label, the
// digest or how its bytes become the seed turns them red.
TEST(Seed, KnownVectors) {
  const struct {
    std::string answer;
    std::uint64_t seed;
  } vectors[] = {
      {other_answer, 1817850838648879203u},
      {"ctfx{Oms3OLnHKIhd_fixed_part_of_the_}2035}", 703268837703692138u},
  };
  for (const auto& v : vectors) {
    auto seed = stamping::seed_for_answer(v.answer);
    ASSERT_TRUE(seed.ok()) << seed.error().message;
    EXPECT_EQ(*seed, v.seed) << v.answer;
  }
}

// --- the proof ------------------------------------------------------------------

TEST(Executable, RunsTheCheckerFromMemory) {
  auto executable = stamping::proof::Executable::load(read_bytes(DIST_CHECKER_PATH));
  ASSERT_TRUE(std::holds_alternative<stamping::proof::Executable>(executable));
  EXPECT_EQ(std::get<stamping::proof::Executable>(executable).origin(), "memory");
  auto run = std::get<stamping::proof::Executable>(executable).run(configured_answer + "\n");
  ASSERT_TRUE(std::holds_alternative<stamping::proof::Run>(run)) << run.error().message;
  EXPECT_EQ(std::get<stamping::proof::Run>(run).out, configured_answer + "\nyes \n1");
  EXPECT_EQ(std::get<stamping::proof::Run>(run).status, 0);
}

// A worker's one file, stamped team after team over whatever the last team
// left: after each stamp it holds exactly that team's checker, which the
// proof reads and runs where it lies, and whose memory file cannot be
// changed but through the worker's own mapping.
TEST(CheckerFile, HoldsEachStampExactlyAfterTheOnesBefore) {
  stamping::BaseChecker base = dist_base_checker();
  auto made = stamping::proof::CheckerFile::make(base.bytes);
  ASSERT_TRUE(made.ok()) << made.error().message;
  stamping::proof::CheckerFile& file = *made;
  ASSERT_TRUE(file.in_memory());
  // Each differs from the one before in its gate bytes, its body or its seed alone.
  const std::pair<std::string, std::uint64_t> teams[] = {
      {other_answer, 7},
      {"wxyz{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1299}", 7},
      {"wxyz{an0ther_b0dy_0f_32_byt3s_l0ng!!!1299}", 7},
      {"wxyz{an0ther_b0dy_0f_32_byt3s_l0ng!!!1299}", 8},
      {other_answer, 7},
  };
  std::string before = configured_answer;
  for (const auto& [answer, seed] : teams) {
    SCOPED_TRACE(answer + " " + std::to_string(seed));
    stamping::stamp_into(base, answer, seed, file.bytes());
    const Bytes expected = stamping::stamp(base, answer, seed);
    ASSERT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), expected.begin(), expected.end()));
    auto proven = stamping::proof::prove(file, answer, before == answer ? "" : before);
    EXPECT_TRUE(proven.ok()) << proven.error().message;
    before = answer;
  }
  // The memory file refuses a write that does not go through the mapping.
  std::size_t memory_files = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().rfind("/memfd:checker", 0) != 0) continue;
    ++memory_files;
    int writer = open(entry.path().c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << entry.path();
    EXPECT_LT(write(writer, "x", 1), 0) << entry.path();
    close(writer);
  }
  EXPECT_EQ(memory_files, 1u);
}

// Where F_SEAL_FUTURE_WRITE is unknown (Linux before 5.1: fcntl gives
// EINVAL), the worker's file is sealed without it and still proven: a
// seccomp filter gives that EINVAL to every fcntl that adds the seal, in a
// process of its own.
TEST(CheckerFile, IsSealedWithoutTheFutureWriteSealWhereTheKernelLacksIt) {
  const std::string said = support::said_in_a_child([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_ADD_SEALS, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, F_SEAL_FUTURE_WRITE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    std::string said;
    int probe = memfd_create("probe", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      said = std::string("no seccomp filter: ") + std::strerror(errno);
    } else if (fcntl(probe, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) == 0 || errno != EINVAL) {
      said = "the filter did not refuse the seal";
    } else {
      auto made = stamping::proof::CheckerFile::make(read_bytes(DIST_CHECKER_PATH));
      if (!made)
        said = made.error().message;
      else if (!made->in_memory())
        said = "(no memory file here)";
      else if (auto proven = stamping::proof::prove(*made, configured_answer); !proven)
        said = proven.error().message;
      else
        said = "proven";
    }
    return said;
  });
  if (said == "(no memory file here)") GTEST_SKIP() << "this host runs no memory file";
  EXPECT_EQ(said, "proven");
}

stamping::proof::Steps faulty(int fault) {
  stamping::proof::Steps steps = stamping::proof::real_steps();
  auto real_run = steps.run;
  switch (fault) {
    case 0:
      steps.recover = [](std::span<const std::uint8_t>) -> program::Result<std::string> {
        return program::Error{"bad"};
      };
      break;
    case 1:
      steps.recover = [](std::span<const std::uint8_t>) -> program::Result<std::string> { return other_answer; };
      break;
    case 2:
      steps.run = [](const stamping::proof::CheckerFile&,
                     const std::vector<std::string>&) -> program::Result<std::vector<stamping::proof::Run>> {
        return program::Error{"no memory file"};
      };
      break;
    case 6:
    case 7:
      // The near miss, or the other, crashes the file (SIGSEGV) before it says anything.
      steps.run = [real_run, k = fault - 5](
                      const stamping::proof::CheckerFile& file,
                      const std::vector<std::string>& inputs) -> program::Result<std::vector<stamping::proof::Run>> {
        auto runs = real_run(file, inputs);
        (*runs)[k] = {program::killed_by(SIGSEGV), ""};
        return runs;
      };
      break;
    default:
      // Run k of the inputs (the answer, the near miss, the other) says the
      // opposite of what the real file says.
      steps.run = [real_run, k = fault - 3](
                      const stamping::proof::CheckerFile& file,
                      const std::vector<std::string>& inputs) -> program::Result<std::vector<stamping::proof::Run>> {
        auto runs = real_run(file, inputs);
        std::vector<stamping::proof::Run>& list = *runs;
        std::string token = inputs[k].substr(0, inputs[k].size() - 1);
        list[k].out = k == 0 ? token + "\n1" : token + "\nyes \n1";
        return runs;
      };
  }
  return steps;
}

TEST(Proof, EachCheckFailsOnItsOwn) {
  Bytes dist = read_bytes(DIST_CHECKER_PATH);
  auto proven = stamping::proof::prove(dist, configured_answer, other_answer);
  ASSERT_TRUE(proven.ok()) << proven.error().message;
  const char* reasons[] = {"the solver cannot read it",
                           "recovers another answer",
                           "cannot be run",
                           "does not accept its answer",
                           "accepts a near miss",
                           "accepts another team's answer",
                           "does not refuse a near miss of its answer: it ends with status 139",
                           "does not refuse another team's answer: it ends with status 139"};
  for (int fault = 0; fault < 8; ++fault) {
    auto refused = stamping::proof::prove(dist, configured_answer, other_answer, faulty(fault));
    ASSERT_FALSE(refused.ok()) << fault;
    EXPECT_NE(refused.error().message.find(reasons[fault]), std::string::npos)
        << fault << ": " << refused.error().message;
  }
}

TEST(Proof, ANearMissDiffersInOneBodyByteAndKeepsTheForm) {
  std::string miss = stamping::proof::near_miss(configured_answer);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < miss.size(); ++i) differing += miss[i] != configured_answer[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_NE(miss[5], configured_answer[5]);
}

// --- the batch ------------------------------------------------------------------

std::vector<variants::records::TeamPlan> three_teams() {
  std::vector<variants::records::TeamPlan> plans;
  for (std::size_t line = 1; line <= 3; ++line)
    plans.push_back({{"Team " + std::to_string(line), line, std::to_string(line) + "-team"},
                     "ctfx{" + std::string(31, 'a') + char('0' + line) + "2026}",
                     line});
  return plans;
}

variants::team_file::Steps plain_steps() {
  variants::team_file::Steps steps;
  steps.stamp = [](const variants::records::TeamPlan& plan, std::optional<stamping::proof::CheckerFile>& file) {
    return stamping::proof::CheckerFile::hold(file, program::as_bytes(plan.answer));
  };
  steps.prove = [](const stamping::proof::CheckerFile&, const std::string&,
                   const std::string&) -> program::Result<program::Done> { return program::Done{}; };
  steps.archive = [](std::span<const std::uint8_t> bytes) -> program::Result<package::Archive> {
    return package::Archive::of(Bytes(bytes.begin(), bytes.end()));
  };
  return steps;
}

TEST(Batch, AFailedProofNamesItsTeamAndNothingIsLeft) {
  support::ScratchFolder scratch;
  fs::path out = scratch / "out";
  variants::team_file::Steps steps = plain_steps();
  steps.prove = [](const stamping::proof::CheckerFile&, const std::string& answer,
                   const std::string&) -> program::Result<program::Done> {
    if (answer.find("a2") != std::string::npos) return program::Error{"it does not accept its answer"};
    return program::Done{};
  };
  {
    auto staged = variants::staging::Staging::begin(out.string());
    ASSERT_TRUE(std::holds_alternative<variants::staging::Staging>(staged));
    auto built = variants::batch::run_batch(three_teams(), staged->folder(), 2, steps, false);
    ASSERT_FALSE(built.ok());
    EXPECT_NE(
        built.error().message.find("team 'Team 2' (line 2): its file is not proven: it does not accept its answer"),
        std::string::npos)
        << built.error().message;
  }
  for (const auto& entry : fs::directory_iterator(out.parent_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("." + out.filename().string() + ".tmp-", 0), std::string::npos)
        << entry.path();
  EXPECT_FALSE(fs::exists(out));
}

TEST(Batch, EachFileRefusesTheAnswerOfTheTeamBeforeIt) {
  support::ScratchFolder folder;
  std::vector<variants::records::TeamPlan> plans = three_teams();
  std::map<std::string, std::string> other_of;
  std::mutex mutex;
  variants::team_file::Steps steps = plain_steps();
  steps.prove = [&](const stamping::proof::CheckerFile&, const std::string& answer,
                    const std::string& other) -> program::Result<program::Done> {
    std::lock_guard lock(mutex);
    other_of[answer] = other;
    return program::Done{};
  };
  EXPECT_TRUE(variants::batch::run_batch(plans, folder.path(), 3, steps, false).ok());
  EXPECT_EQ(other_of[plans[0].answer], plans[2].answer);
  EXPECT_EQ(other_of[plans[1].answer], plans[0].answer);
  EXPECT_EQ(other_of[plans[2].answer], plans[1].answer);
  struct stat status;
  ASSERT_EQ(stat((folder / "2-team" / "checker").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(Batch, TwoTeamsWithTheSameFileAreNamed) {
  std::vector<variants::records::TeamRecord> records;
  const std::pair<const char*, const char*> digests[] = {{"a", "b"}, {"c", "d"}, {"e", "b"}};
  for (std::size_t i = 0; i < 3; ++i) {
    records.push_back(variants::records::record_of(three_teams()[i]));
    records[i].checker.sha256 = digests[i].first;
    records[i].archive.sha256 = digests[i].second;
  }
  auto same = variants::batch::check_files_differ(records);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message, "team 'Team 3' (line 3): its file is byte for byte that of team 'Team 1' (line 1)");
  records[2].archive.sha256 = "f";
  EXPECT_TRUE(variants::batch::check_files_differ(records).ok());
}

}  // namespace
