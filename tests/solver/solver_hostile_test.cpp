// The solver on crafted hostile files, made by damaging a small checker-like
// executable: each ends in an answer or in one clear reason, never a crash,
// a hang or a read out of bounds (run it in the sanitizer build).
#include <dwarf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "model/cfi_escape.h"
#include "solver/solver.h"
#include "support/checker_under_test.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "verdict_constants.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Section {
  std::size_t offset = 0, size = 0;
};

class HostileFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string text = support::read_file(MINI_CHECKER_PATH);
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

    for (const model::Piece& piece : model::instruction_pieces(configured_rule))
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

  // The raiser's instructions before its rule turned into DW_CFA_undefined
  // of register 2^24 - 1 (libdw would make a table of 16 million rules for
  // it) and nops; the rule stays, so the entry is still searched.
  void name_a_register_past_any(Bytes& b) const {
    const std::size_t instructions = raiser_fde + 17;  // length, CIE pointer, start, size, no augmentation data
    const std::uint8_t undefined[] = {DW_CFA_undefined, 0xff, 0xff, 0xff, 0x07};
    ASSERT_GE(rule, instructions + sizeof undefined);
    std::fill(b.begin() + instructions, b.begin() + rule, DW_CFA_nop);
    std::copy(std::begin(undefined), std::end(undefined), b.begin() + instructions);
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
  if (!result) {
    const std::string& reason = result.error().message;
    if (reason_out) *reason_out = reason;
    if (reason.empty() || reason.find('\n') != std::string::npos)
      return ::testing::AssertionFailure() << "unclear reason '" << reason << "'";
    return ::testing::AssertionSuccess();
  }
  const std::string& answer = std::get<solver::Solution>(result).answer;
  if (answer.size() != 42) return ::testing::AssertionFailure() << "answer of " << answer.size() << " bytes";
  if (reason_out) reason_out->clear();
  return ::testing::AssertionSuccess();
}

TEST_F(HostileFiles, TheUndamagedFileIsSolved) {
  auto result = solver::solve(original);
  ASSERT_TRUE(std::holds_alternative<solver::Solution>(result)) << result.error().message;
  EXPECT_EQ(std::get<solver::Solution>(result).answer, support::read_file(ANSWER_FILE_PATH));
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
      {"section headers partly past the end", [](Bytes& b) { put<std::uint64_t>(b, 0x28, b.size() - 64); },
       "truncated"},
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
      {"FDE length past the section", [&](Bytes& b) { put<std::uint32_t>(b, raiser_fde, 0x7ffffff0); },
       "corrupt .eh_frame"},
      {"FDE length of the 64-bit escape", [&](Bytes& b) { put<std::uint32_t>(b, raiser_fde, 0xffffffff); },
       "corrupt .eh_frame"},
      {"CIE length past the section", [&](Bytes& b) { put<std::uint32_t>(b, eh_frame.offset, 0x7ffffff0); },
       "corrupt .eh_frame"},
      {"rule for r13 instead", [&](Bytes& b) { b[rule + 1] = 13; }, "no call-frame entry gives r12 a value rule"},
      {"a register number past any real one", [&](Bytes& b) { name_a_register_past_any(b); },
       "hold instructions that cannot be decoded"},
      {"unknown opcode in the expression", [&](Bytes& b) { b[expression_end - 1] = 0xff; },
       "hold instructions that cannot be decoded"},
      {"DW_OP_nop in the expression", [&](Bytes& b) { b[expression_end - 1] = model::dwarf::DW_OP_nop; },
       "not a verdict rule: its operations differ"},
      {"endless ULEB128 constant", [&](Bytes& b) { std::fill(b.begin() + x1, b.begin() + expression_end, 0x80); },
       "not a verdict rule: its operations differ"},
      {"block length past the entry",
       [&](Bytes& b) {
         b[rule + 2] = 0xff;
         b[rule + 3] = 0x7f;
       },
       "hold instructions that cannot be decoded"},
      {"a section header that moves .text away from its segment",
       [&](Bytes& b) {
         for (std::size_t h = section_headers; h + 64 <= b.size(); h += 64) {
           std::uint64_t offset;
           std::memcpy(&offset, &b[h + 0x18], 8);
           if (offset == text_section.offset) put<std::uint64_t>(b, h + 0x18, offset + 16);
         }
       },
       "the section headers disagree with the program headers"},
      {"a gate comparison at the wrong position",
       [&](Bytes& b) {
         std::size_t at = find({0x80, 0x7f, 41}, text_section);  // cmpb $imm, 41(%rdi)
         ASSERT_NE(at, 0u);
         b[at + 2] = 40;
       },
       "not the lead and tail once each"},
      // Byte 42 is past the answer: that comparison is not one of its bytes.
      {"a gate comparison past the answer",
       [&](Bytes& b) {
         std::size_t at = find({0x80, 0x7f, 41}, text_section);
         ASSERT_NE(at, 0u);
         b[at + 2] = 42;
       },
       "the gate compares 9 answer bytes, not the lead and tail once each"},
  };
  for (const Damage& damage : table) {
    std::string reason;
    EXPECT_TRUE(ends_cleanly(patched(damage.change), &reason)) << damage.name;
    EXPECT_FALSE(reason.empty()) << damage.name << ": damaged, yet solved";
    EXPECT_NE(reason.find(damage.reason), std::string::npos) << damage.name << ": " << reason;
  }
}

// Reading a hostile file costs little memory whatever register it names:
// measured in a child, whose peak resident size is its own.
TEST_F(HostileFiles, AHugeRegisterNumberCostsNoMemory) {
  const Bytes damaged = patched([&](Bytes& b) { name_a_register_past_any(b); });
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_SELF, &before);
    bool clean = ends_cleanly(damaged, nullptr);
    getrusage(RUSAGE_SELF, &after);
    _exit(!clean ? 2 : after.ru_maxrss - before.ru_maxrss > 64 * 1024 ? 3 : 0);  // KiB
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the damaged file did not end in one line of reason";
  EXPECT_NE(WEXITSTATUS(status), 3) << "reading it grew the peak resident size by more than 64 MiB";
}

// A second routine that carries the rule: refused when both do, and when
// only the decoy does, nobody calls it.
TEST_F(HostileFiles, RuleInAnotherEntryIsReported) {
  std::string text = support::read_file(DECOY_CHECKER_PATH);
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
  program::ChildRun result = support::run(SOLVE_PATH, {HOG_CHECKER_PATH});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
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

// Files whose section headers are gone or damaged still run: the loader
// needs only the program headers.  The solver reads them the same way, and
// must find the same answer at the same file offsets, for those offsets are
// where stamping writes.

struct SectionHeader {
  std::string name;
  std::size_t at = 0;  // where the header lies in the file
  GElf_Shdr shdr{};
};

std::vector<SectionHeader> section_headers(Bytes bytes) {
  std::vector<SectionHeader> headers;
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  std::size_t names;
  GElf_Ehdr ehdr;
  if (!elf || elf_getshdrstrndx(elf, &names) != 0 || !gelf_getehdr(elf, &ehdr)) {
    ADD_FAILURE() << "unreadable section headers";
    return headers;
  }
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    SectionHeader header;
    gelf_getshdr(scn, &header.shdr);
    header.name = elf_strptr(elf, names, header.shdr.sh_name);
    header.at = ehdr.e_shoff + elf_ndxscn(scn) * ehdr.e_shentsize;
    headers.push_back(header);
  }
  elf_end(elf);
  return headers;
}

std::vector<Elf64_Phdr> program_headers(const Bytes& bytes) {
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
  std::vector<Elf64_Phdr> headers(ehdr.e_phnum);
  std::memcpy(headers.data(), &bytes[ehdr.e_phoff], headers.size() * sizeof(Elf64_Phdr));
  return headers;
}

template <typename T>
void put(Bytes& bytes, std::size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
}

// The section headers taken away, as a stripping tool that keeps only what
// the loader reads would leave the file.
void remove_section_headers(Bytes& b) {
  put<std::uint64_t>(b, offsetof(Elf64_Ehdr, e_shoff), 0);
  put<std::uint16_t>(b, offsetof(Elf64_Ehdr, e_shnum), 0);
  put<std::uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), 0);
}

// Where the loaded segments end: the rest of the file is for tools only.
std::size_t end_of_segments(const Bytes& bytes) {
  std::size_t end = 0;
  for (const Elf64_Phdr& phdr : program_headers(bytes)) end = std::max(end, phdr.p_offset + phdr.p_filesz);
  return end;
}

// Where the i-th program header lies in the file.
std::size_t program_header_offset(const Bytes& bytes, std::size_t i) {
  std::uint64_t table;
  std::memcpy(&table, &bytes[offsetof(Elf64_Ehdr, e_phoff)], sizeof table);
  return table + i * sizeof(Elf64_Phdr);
}

// Where the first program header of a type lies in the file.
std::size_t program_header_at(const Bytes& bytes, std::uint32_t type) {
  std::vector<Elf64_Phdr> headers = program_headers(bytes);
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (headers[i].p_type == type) return program_header_offset(bytes, i);
  ADD_FAILURE() << "no program header of type " << type;
  return 0;
}

Elf64_Phdr program_header(const Bytes& bytes, std::uint32_t type) {
  Elf64_Phdr phdr;
  std::memcpy(&phdr, &bytes[program_header_at(bytes, type)], sizeof phdr);
  return phdr;
}

// The section header table's bytes.
Section section_header_table(const Bytes& bytes) {
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
  return {ehdr.e_shoff, std::size_t(ehdr.e_shnum) * ehdr.e_shentsize};
}

class DamagedSectionHeaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    checker = support::setting("CHECKER", DIST_CHECKER_PATH);
    std::string text = support::read_file(checker);
    original.assign(text.begin(), text.end());
    answer = support::configured_answer();
    auto result = solver::solve(original);
    ASSERT_TRUE(std::holds_alternative<solver::Solution>(result)) << result.error().message;
    intact = std::get<solver::Solution>(result);
    ASSERT_EQ(intact.answer, answer);
    auto image = solver::Image::parse(original);
    ASSERT_TRUE(std::holds_alternative<solver::Image>(image));
    ASSERT_EQ(std::get<solver::Image>(image).headers_used(), solver::Image::HeadersUsed::sections);
    intact_entries = std::get<solver::Image>(image).entries();
    sections = section_headers(original);
    dir.emplace();
  }
  static void TearDownTestSuite() { dir.reset(); }

  static const SectionHeader& section(const std::string& name) {
    for (const SectionHeader& header : sections)
      if (header.name == name) return header;
    static SectionHeader none;
    ADD_FAILURE() << "no section " << name;
    return none;
  }

  // Runs a damaged file as a program, fed the answer.
  static program::ChildRun run(const std::string& name, const Bytes& bytes) {
    std::string path = (*dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    chmod(path.c_str(), 0755);
    return support::run(path, {}, answer + "\n");
  }

  static inline std::string checker, answer;
  static inline Bytes original;
  static inline solver::Solution intact;
  static inline std::vector<solver::Entry> intact_entries;
  static inline std::vector<SectionHeader> sections;
  static inline std::optional<support::ScratchFolder> dir;
};

// The same entries, at the same places in the file.
::testing::AssertionResult same_entries(const std::vector<solver::Entry>& found,
                                        const std::vector<solver::Entry>& expected) {
  if (found.size() != expected.size())
    return ::testing::AssertionFailure() << found.size() << " entries, not " << expected.size();
  for (std::size_t i = 0; i < found.size(); ++i) {
    const solver::Entry& a = found[i];
    const solver::Entry& b = expected[i];
    if (!(static_cast<const solver::Range&>(a) == b) || a.instruction_bytes != b.instruction_bytes ||
        a.may_give_value_rule != b.may_give_value_rule || a.instructions_offset != b.instructions_offset ||
        a.instructions_size != b.instructions_size)
      return ::testing::AssertionFailure() << "entry " << i << " differs, at 0x" << std::hex << a.start;
  }
  return ::testing::AssertionSuccess();
}

// The same answer, read from the same places in the file.
void expect_same_solution(const Bytes& bytes, const solver::Solution& intact) {
  auto result = solver::solve(bytes);
  ASSERT_TRUE(std::holds_alternative<solver::Solution>(result)) << result.error().message;
  const solver::Solution& found = std::get<solver::Solution>(result);
  EXPECT_EQ(found.answer, intact.answer);
  EXPECT_EQ(found.gate_routine, intact.gate_routine);
  ASSERT_EQ(found.gate.size(), intact.gate.size());
  for (std::size_t i = 0; i < found.gate.size(); ++i) {
    EXPECT_EQ(found.gate[i].immediate_offset, intact.gate[i].immediate_offset) << "gate byte " << i;
    EXPECT_EQ(bytes[found.gate[i].immediate_offset], found.gate[i].value) << "gate byte " << i;
  }
  EXPECT_EQ(found.raiser.instructions_offset, intact.raiser.instructions_offset);
  EXPECT_EQ(found.raiser.instructions_size, intact.raiser.instructions_size);
}

// Parsed through the program headers, with the entries of the intact file.
void expect_read_through_program_headers(const Bytes& bytes, const std::vector<solver::Entry>& entries) {
  auto image = solver::Image::parse(bytes);
  ASSERT_TRUE(std::holds_alternative<solver::Image>(image)) << image.error().message;
  EXPECT_EQ(std::get<solver::Image>(image).headers_used(), solver::Image::HeadersUsed::program_headers);
  EXPECT_TRUE(same_entries(std::get<solver::Image>(image).entries(), entries));
}

TEST_F(DamagedSectionHeaders, TheSameAnswerAtTheSameOffsetsAndTheFileStillRuns) {
  const SectionHeader& eh_frame = section(".eh_frame");
  const SectionHeader& text = section(".text");
  const Damage table[] = {
      {"section headers removed", remove_section_headers, nullptr},
      {"section headers removed and the file cut after its segments",
       [](Bytes& b) {
         remove_section_headers(b);
         b.resize(end_of_segments(b));
       },
       nullptr},
      {"section headers past the end", [](Bytes& b) { put<std::uint64_t>(b, 0x28, b.size() + 4096); }, nullptr},
      {"section headers at the top of the address space", [](Bytes& b) { put<std::uint64_t>(b, 0x28, ~0ULL - 100); },
       nullptr},
      {"section count through an empty first header", [](Bytes& b) { put<std::uint16_t>(b, 0x3c, 0); }, nullptr},
      {"section headers overwritten with random bytes",
       [](Bytes& b) {
         std::mt19937 random(7);
         Section table = section_header_table(b);
         for (std::size_t i = 0; i < table.size; ++i) b[table.offset + i] = random();
       },
       nullptr},
      {"section headers overwritten with 0xff",
       [](Bytes& b) {
         Section table = section_header_table(b);
         std::fill_n(b.begin() + table.offset, table.size, 0xff);
       },
       nullptr},
      {"section headers overwritten with zeros",
       [](Bytes& b) {
         Section table = section_header_table(b);
         std::fill_n(b.begin() + table.offset, table.size, 0);
       },
       nullptr},
      {".eh_frame renamed",
       [&](Bytes& b) {
         auto name = std::search(b.begin() + section(".shstrtab").shdr.sh_offset, b.end(), std::begin(".eh_frame"),
                                 std::end(".eh_frame"));
         ASSERT_NE(name, b.end());
         name[1] = 'E';
       },
       nullptr},
      {".eh_frame's offset moved",
       [&](Bytes& b) { put<std::uint64_t>(b, eh_frame.at + 0x18, eh_frame.shdr.sh_offset + 16); }, nullptr},
      {".eh_frame's address and offset moved together",
       [&](Bytes& b) {
         put<std::uint64_t>(b, eh_frame.at + 0x10, eh_frame.shdr.sh_addr + 16);
         put<std::uint64_t>(b, eh_frame.at + 0x18, eh_frame.shdr.sh_offset + 16);
       },
       nullptr},
      {".text's offset moved", [&](Bytes& b) { put<std::uint64_t>(b, text.at + 0x18, text.shdr.sh_offset + 64); },
       nullptr},
      {"section headers removed, PT_GNU_EH_FRAME's unused file offset past the end",
       [](Bytes& b) {
         remove_section_headers(b);
         put<std::uint64_t>(b, program_header_at(b, PT_GNU_EH_FRAME) + 8, b.size() + 4096);
       },
       nullptr},
  };
  for (const Damage& damage : table) {
    SCOPED_TRACE(damage.name);
    Bytes bytes = original;
    damage.change(bytes);
    expect_read_through_program_headers(bytes, intact_entries);
    expect_same_solution(bytes, intact);
    program::ChildRun ran = run("damaged", bytes);
    EXPECT_EQ(ran.out, answer + "\nyes \n1") << ran.err;
  }
}

// The raiser's instructions, where the solver says they lie, hold the rule:
// bytes a stamp can rewrite.
TEST_F(DamagedSectionHeaders, TheRaisersInstructionsHoldTheRule) {
  Bytes rule;
  for (const model::Piece& piece : model::instruction_pieces(configured_rule))
    rule.insert(rule.end(), piece.bytes.begin(), piece.bytes.end());
  Bytes bytes = original;
  remove_section_headers(bytes);
  auto result = solver::solve(bytes);
  ASSERT_TRUE(std::holds_alternative<solver::Solution>(result)) << result.error().message;
  const solver::Entry& raiser = std::get<solver::Solution>(result).raiser;
  ASSERT_GE(raiser.instructions_size, rule.size());
  auto begin = bytes.begin() + raiser.instructions_offset;
  EXPECT_NE(std::search(begin, begin + raiser.instructions_size, rule.begin(), rule.end()),
            begin + raiser.instructions_size);
}

// With no section headers, every fault of PT_GNU_EH_FRAME, of the header
// it points at or of the segments is one line of reason.
TEST_F(DamagedSectionHeaders, EachDamageOfTheProgramHeadersIsReportedClearly) {
  Bytes headerless = original;
  remove_section_headers(headerless);
  const std::size_t hdr_header = program_header_at(headerless, PT_GNU_EH_FRAME);
  const Elf64_Phdr hdr = program_header(headerless, PT_GNU_EH_FRAME);
  const std::size_t at = hdr.p_offset;  // version, three encodings, pointer, count, table
  ASSERT_EQ(headerless[at], 1);
  ASSERT_EQ(headerless[at + 1], DW_EH_PE_pcrel | DW_EH_PE_sdata4);
  ASSERT_EQ(headerless[at + 2], DW_EH_PE_udata4);
  std::uint64_t writable = 0;
  std::int64_t writable_shift = 0, hdr_shift = 0;  // address less file offset, by segment
  for (const Elf64_Phdr& phdr : program_headers(headerless)) {
    if (phdr.p_type != PT_LOAD) continue;
    std::int64_t shift = static_cast<std::int64_t>(phdr.p_vaddr - phdr.p_offset);
    if (phdr.p_flags & PF_W) writable = phdr.p_vaddr, writable_shift = shift;
    if (hdr.p_vaddr >= phdr.p_vaddr && hdr.p_vaddr < phdr.p_vaddr + phdr.p_memsz) hdr_shift = shift;
  }
  ASSERT_NE(writable, 0u);
  // Some links place the data segment as they place the .eh_frame_hdr's:
  // a pointer into it then reads data as call frames.
  const char* into_writable = writable_shift != hdr_shift
                                  ? ".eh_frame and the .eh_frame_hdr lie in segments placed differently in the file"
                                  : "corrupt .eh_frame";
  const auto set_pointer = [=](Bytes& b, std::uint64_t address) {
    put<std::int32_t>(b, at + 4, static_cast<std::int32_t>(address - (hdr.p_vaddr + 4)));
  };
  const Damage table[] = {
      {"no PT_GNU_EH_FRAME", [=](Bytes& b) { put<std::uint32_t>(b, hdr_header, PT_NULL); }, "no .eh_frame section"},
      {"PT_GNU_EH_FRAME outside the segments",
       [=](Bytes& b) { put<std::uint64_t>(b, hdr_header + 0x10, 0x7fff00000000); },
       "program headers: the .eh_frame_hdr segment lies outside the loaded segments"},
      {"PT_GNU_EH_FRAME past the end of its segment",
       [=](Bytes& b) { put<std::uint64_t>(b, hdr_header + 0x20, 1ULL << 40); },
       "the .eh_frame_hdr segment lies outside the loaded segments"},
      {"PT_GNU_EH_FRAME of three bytes", [=](Bytes& b) { put<std::uint64_t>(b, hdr_header + 0x20, 3); },
       "the .eh_frame_hdr segment is too short"},
      {"a loaded segment cut short", [](Bytes& b) { b.resize(end_of_segments(b) - 1); },
       "truncated: a loaded segment lies past the end of the file"},
      {"version 2", [=](Bytes& b) { b[at] = 2; }, "the .eh_frame_hdr has version 2, not 1"},
      {"pointer of an unknown size", [=](Bytes& b) { b[at + 1] = 0x0f; },
       "the .eh_frame_hdr's pointer to .eh_frame is unreadable (encoding 0x0f)"},
      {"pointer read through memory", [=](Bytes& b) { b[at + 1] |= DW_EH_PE_indirect; },
       "the .eh_frame_hdr's pointer to .eh_frame is unreadable (encoding 0x9b)"},
      {"pointer relative to data", [=](Bytes& b) { b[at + 1] = DW_EH_PE_datarel | DW_EH_PE_sdata4; },
       "the .eh_frame_hdr's pointer to .eh_frame is unreadable (encoding 0x3b)"},
      {"pointer omitted", [=](Bytes& b) { b[at + 1] = DW_EH_PE_omit; },
       "the .eh_frame_hdr's pointer to .eh_frame is unreadable (encoding 0xff)"},
      {"pointer outside the segments", [=](Bytes& b) { put<std::int32_t>(b, at + 4, 0x7ff00000); },
       "the .eh_frame_hdr points outside the loaded segments"},
      {"pointer into a segment placed elsewhere in the file", [=](Bytes& b) { set_pointer(b, writable); },
       into_writable},
      {"count of an unknown size", [=](Bytes& b) { b[at + 2] = 0x0f; },
       "the .eh_frame_hdr's entry count is unreadable (encoding 0x0f)"},
      {"table of an unknown size", [=](Bytes& b) { b[at + 3] = 0x0f; },
       "the .eh_frame_hdr's search table is unreadable (encoding 0x0f)"},
      {"table past its segment", [=](Bytes& b) { put<std::uint32_t>(b, at + 8, 0x10000000); },
       "the .eh_frame_hdr's search table runs past its segment"},
      {"the segment ends inside .eh_frame, where the loader stops reading the file",
       [=](Bytes& b) {
         std::int32_t to_eh_frame;
         std::memcpy(&to_eh_frame, &b[at + 4], 4);
         std::vector<Elf64_Phdr> headers = program_headers(b);
         for (std::size_t i = 0; i < headers.size(); ++i)
           if (headers[i].p_type == PT_LOAD && headers[i].p_offset <= at &&
               at < headers[i].p_offset + headers[i].p_filesz)
             put<std::uint64_t>(b, program_header_offset(b, i) + 0x20, at + 4 + to_eh_frame + 16 - headers[i].p_offset);
       },
       "corrupt .eh_frame"},
      {"first CIE length past the segment",
       [=](Bytes& b) {
         std::int32_t to_eh_frame;
         std::memcpy(&to_eh_frame, &b[at + 4], 4);
         put<std::uint32_t>(b, at + 4 + to_eh_frame, 0x7ffffff0);
       },
       "corrupt .eh_frame"},
  };
  for (const Damage& damage : table) {
    Bytes bytes = headerless;
    damage.change(bytes);
    std::string reason;
    EXPECT_TRUE(ends_cleanly(bytes, &reason)) << damage.name;
    EXPECT_NE(reason.find(damage.reason), std::string::npos) << damage.name << ": " << reason;
  }
}

// A checker-like file linked with .eh_frame_hdr, small enough to damage at
// random many times once its section headers are removed.
class HeaderlessMiniChecker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string text = support::read_file(HDR_CHECKER_PATH);
    original.assign(text.begin(), text.end());
    auto image = solver::Image::parse(original);
    ASSERT_TRUE(std::holds_alternative<solver::Image>(image));
    ASSERT_EQ(std::get<solver::Image>(image).headers_used(), solver::Image::HeadersUsed::sections);
    headerless = original;
    remove_section_headers(headerless);
    hdr = program_header(headerless, PT_GNU_EH_FRAME);
  }
  static inline Bytes original, headerless;
  static inline Elf64_Phdr hdr;
};

// Loaded at a fixed address, so its file offsets differ from its addresses.
TEST_F(HeaderlessMiniChecker, IsSolvedThroughItsProgramHeadersAtTheSameOffsets) {
  auto sectioned = solver::solve(original);
  ASSERT_TRUE(std::holds_alternative<solver::Solution>(sectioned)) << sectioned.error().message;
  const solver::Solution& intact = std::get<solver::Solution>(sectioned);
  ASSERT_EQ(intact.answer, support::read_file(ANSWER_FILE_PATH));
  ASSERT_NE(intact.raiser.instructions_offset, 0u);
  ASSERT_NE(intact.gate.front().immediate_address, intact.gate.front().immediate_offset);
  auto image = solver::Image::parse(original);
  ASSERT_TRUE(std::holds_alternative<solver::Image>(image));
  expect_read_through_program_headers(headerless, std::get<solver::Image>(image).entries());
  expect_same_solution(headerless, intact);
}

TEST_F(HeaderlessMiniChecker, RandomDamageInTheHeadersAndFramesEndsCleanly) {
  std::mt19937_64 random(2027);
  const Elf64_Ehdr* ehdr = reinterpret_cast<const Elf64_Ehdr*>(headerless.data());
  const Section targets[] = {
      {0, sizeof(Elf64_Ehdr)},
      {ehdr->e_phoff, std::size_t(ehdr->e_phnum) * sizeof(Elf64_Phdr)},
      {hdr.p_offset, hdr.p_filesz},
      {hdr.p_offset, end_of_segments(headerless) - hdr.p_offset},  // the header, .eh_frame and on
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes = headerless;
    const Section& target = targets[i % 4];
    for (int n = 1 + random() % 4; n > 0; --n) bytes[target.offset + random() % target.size] = random();
    EXPECT_TRUE(ends_cleanly(bytes)) << "damage " << i;
  }
}

}  // namespace
