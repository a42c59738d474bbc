// What a per-team build records: the manifest read back as it was written,
// its CSV cells, its seeds in decimal, and the sums in the order of their
// paths.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "variants/records/manifest.h"
#include "variants/records/records.h"

namespace {

using namespace variants;

// A team's record with the digests its files would have once made.
records::TeamRecord made(std::string team, std::size_t line, std::string folder, std::string answer, std::uint64_t seed,
                         std::string checker_sha256, std::string archive_sha256) {
  records::TeamRecord record =
      records::record_of({{std::move(team), line, std::move(folder)}, std::move(answer), seed});
  record.checker.sha256 = std::move(checker_sha256);
  record.archive.sha256 = std::move(archive_sha256);
  return record;
}

// Every field comes back to where it was written, the files' paths from the
// team's folder: trace tells a team's checker from its archive by them.
TEST(Manifest, ReadsBackEveryFieldItWrote) {
  const std::vector<records::TeamRecord> written = {
      made("Red", 3, "3-red", "ctfx{t9Qo6X3U3twI_fixed_part_of_the_}2038}", 17, std::string(64, 'c'),
           std::string(64, 'a')),
      made("Blue", 10, "10-blue", "ctfx{Kq2w8Zr1Vb0M_fixed_part_of_the_}2011}", 18446744073709551615u,
           std::string(63, 'd') + "1", std::string(63, 'e') + "2"),
  };
  auto read = records::parse_manifest_json(records::manifest_json(written));
  ASSERT_EQ(read.index(), 0u) << read.error().message;
  ASSERT_EQ(read->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const records::TeamRecord &want = written[i], &got = (*read)[i];
    SCOPED_TRACE(want.plan.team.name);
    EXPECT_EQ(got.plan.team.name, want.plan.team.name);
    EXPECT_EQ(got.plan.team.line, want.plan.team.line);
    EXPECT_EQ(got.plan.team.folder, want.plan.team.folder);
    EXPECT_EQ(got.plan.answer, want.plan.answer);
    EXPECT_EQ(got.plan.seed, want.plan.seed);
    EXPECT_EQ(got.checker.path, want.plan.team.folder + "/checker");
    EXPECT_EQ(got.checker.sha256, want.checker.sha256);
    EXPECT_EQ(got.archive.path, want.plan.team.folder + "/checker.tar.gz");
    EXPECT_EQ(got.archive.sha256, want.archive.sha256);
  }
}

// A cell a spreadsheet would run as a formula starts with ' in the CSV, then
// RFC 4180 quoting; the JSON keeps every name exactly.
TEST(Manifest, CsvCellsNeverRunAsFormulas) {
  const std::pair<std::string, std::string> cases[] = {
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"-a,b", "\"'-a,b\""},
      {"Red Team", "Red Team"},
      {"a=b", "a=b"},
      {"a-b+c@d", "a-b+c@d"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"Ünïcødé 🏁", "Ünïcødé 🏁"},
  };
  // An answer and digests of the sizes a manifest holds, which its reader checks.
  const std::string answer = "ctfx{answer_of_forty_two_bytes_in_all_0}0}";
  const std::string checker_sha256(64, 'c'), archive_sha256(64, 'a');
  for (const auto& [team, cell] : cases) {
    std::vector<records::TeamRecord> records = {made(team, 3, "3-team", answer, 17, checker_sha256, archive_sha256)};
    std::string csv = records::manifest_csv(records);
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
              cell + ",3," + answer + ",17,3-team," + checker_sha256 + "," + archive_sha256 + "\r\n")
        << team;
    auto read_back = records::parse_manifest_json(records::manifest_json(records));
    ASSERT_EQ(read_back.index(), 0u) << read_back.error().message;
    EXPECT_EQ(std::get<0>(read_back).at(0).plan.team.name, team);
  }
}

// A seed is read back in decimal, as every seed is: one a reader would
// take a part of, or wrap, is refused with the team it belongs to.
TEST(Manifest, RuleSeedsAreReadBackInDecimal) {
  const std::vector<records::TeamRecord> records = {made(
      "Red", 3, "3-red", "ctfx{t9Qo6X3U3twI_fixed_part_of_the_}2038}", 17, std::string(64, 'c'), std::string(64, 'a'))};
  const std::string written = records::manifest_json(records);
  auto with_seed = [&](const std::string& seed) {
    std::string text = written;
    text.replace(text.find("\"17\""), 4, "\"" + seed + "\"");
    return records::parse_manifest_json(text);
  };
  for (const auto& [seed, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"17", 17}, {"010", 10}, {"18446744073709551615", UINT64_MAX}}) {
    auto read = with_seed(seed);
    ASSERT_EQ(read.index(), 0u) << seed << ": " << read.error().message;
    EXPECT_EQ(std::get<0>(read).at(0).plan.seed, value) << seed;
  }
  for (const char* seed : {"-1", "12ab", " 5", "0x10", "18446744073709551616", ""}) {
    auto read = with_seed(seed);
    ASSERT_EQ(read.index(), 1u) << seed;
    EXPECT_EQ(read.error().message,
              std::string("teams[0].rule_seed is \"") + seed + "\", not an unsigned 64-bit number in decimal");
  }
}

// sha256sum's lines, sorted by path (so team 10 comes before team 2), each
// team's checker before its archive.
TEST(Sums, ListEveryFileSortedByPath) {
  const std::vector<records::TeamRecord> records = {
      made("Two", 2, "2-two", "", 2, "c2", "a2"),
      made("Ten", 10, "10-ten", "", 10, "c10", "a10"),
  };
  EXPECT_EQ(records::sha256_sums(records),
            "c10  10-ten/checker\n"
            "a10  10-ten/checker.tar.gz\n"
            "c2  2-two/checker\n"
            "a2  2-two/checker.tar.gz\n");
}

}  // namespace
