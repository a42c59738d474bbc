// checker.tar.gz: what any tar and gzip reader finds in it, that the same
// inputs give the same bytes, that an archive whose varying stretches are
// compressed again is the archive of that checker on its own, and what is
// refused.  Then pack_checker, the program the build packs with.
#include "package/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "stamping/stamping.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using support::run;

const std::string dist_dir = DIST_DIR_PATH;
const std::string pack_checker = PACK_CHECKER_PATH;

// An answer of the form other than any a build is configured with.
constexpr std::string_view other_answer = "test{0123456789abcdefghijABCDEFGHIJ!#2025}";
constexpr std::uint64_t some_time = 1700000000;  // 2023-11-14 22:13:20 UTC

Bytes read_bytes(const fs::path& path) {
  std::string text = support::read_file(path.string());
  return Bytes(text.begin(), text.end());
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The one gzip member, inflated by zlib; nothing when it is not exactly one
// sound member (a bad CRC or length, or bytes after it, included).
std::optional<Bytes> gunzip(const Bytes& archive) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(archive.data());
  stream.avail_in = static_cast<uInt>(archive.size());
  Bytes out;
  int status = Z_OK;
  while (status == Z_OK) {
    std::uint8_t buffer[1 << 16];
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::uint64_t octal_field(const Bytes& tar, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + width && tar[i] >= '0' && tar[i] <= '7'; ++i) value = value * 8 + (tar[i] - '0');
  return value;
}

std::string text_field(const Bytes& tar, std::size_t at, std::size_t width) {
  auto from = tar.begin() + at;
  return std::string(from, std::find(from, from + width, 0));
}

struct Entry {
  std::string name, uname, gname, magic;
  char type = 0;
  std::uint64_t mode = 0, uid = 0, gid = 0, mtime = 0;
  Bytes contents;
};

// Reads a tar of one ustar entry and its two end blocks; adds a failure
// for anything else in it.
Entry read_tar(const Bytes& tar) {
  Entry entry;
  if (tar.size() < 512 * 3 || tar.size() % 512 != 0) {
    ADD_FAILURE() << "the tar is " << tar.size() << " bytes";
    return entry;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : tar[i];
  EXPECT_EQ(octal_field(tar, 148, 8), sum) << "the header's checksum";
  entry.name = text_field(tar, 0, 100);
  entry.mode = octal_field(tar, 100, 8);
  entry.uid = octal_field(tar, 108, 8);
  entry.gid = octal_field(tar, 116, 8);
  std::uint64_t size = octal_field(tar, 124, 12);
  entry.mtime = octal_field(tar, 136, 12);
  entry.type = static_cast<char>(tar[156]);
  entry.magic = std::string(tar.begin() + 257, tar.begin() + 265);
  entry.uname = text_field(tar, 265, 32);
  entry.gname = text_field(tar, 297, 32);
  const std::size_t padded = (size + 511) / 512 * 512;
  EXPECT_EQ(tar.size(), 512 + padded + 1024) << "one entry, then two zero blocks";
  if (tar.size() < 512 + size) return entry;
  entry.contents.assign(tar.begin() + 512, tar.begin() + 512 + size);
  EXPECT_TRUE(std::all_of(tar.begin() + 512 + size, tar.end(), [](std::uint8_t b) { return b == 0; }))
      << "the padding and the end blocks are not all zero";
  return entry;
}

// The archive's entry, read through zlib, checked as the package gives it.
void expect_packed(const Bytes& archive, const Bytes& checker, std::uint64_t mtime) {
  ASSERT_GE(archive.size(), 10u);
  EXPECT_EQ(Bytes(archive.begin(), archive.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}))
      << "the gzip header: no name, no time, OS Unix";
  std::optional<Bytes> tar = gunzip(archive);
  ASSERT_TRUE(tar) << "not one sound gzip member";
  Entry entry = read_tar(*tar);
  EXPECT_EQ(entry.name, "checker");
  EXPECT_EQ(entry.type, '0');
  EXPECT_EQ(entry.magic, std::string("ustar\0"
                                     "00",
                                     8));
  EXPECT_EQ(entry.mode, 0755u);
  EXPECT_EQ(entry.uid, 0u);
  EXPECT_EQ(entry.gid, 0u);
  EXPECT_EQ(entry.uname, "");
  EXPECT_EQ(entry.gname, "");
  EXPECT_EQ(entry.mtime, mtime);
  EXPECT_TRUE(entry.contents == checker) << "the entry is not the checker";
}

std::vector<package::Region> regions_of(const stamping::BaseChecker& checker) {
  std::vector<package::Region> out;
  for (const stamping::Region& r : checker.regions()) out.push_back({r.offset, r.size});
  return out;
}

Bytes made(const package::ArchiveMaker& maker, const Bytes& checker) {
  auto archive = maker.make(checker);
  if (auto* why = std::get_if<program::Error>(&archive)) {
    ADD_FAILURE() << "refused: " << why->message;
    return {};
  }
  return std::get<Bytes>(std::move(archive));
}

std::string refusal(const package::ArchiveMaker& maker, const Bytes& checker) {
  auto archive = maker.make(checker);
  return archive.index() == 1 ? archive.error().message : "";
}

// A shell script run with arguments $0, $1, ...
program::ChildRun shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all{"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return run("/bin/sh", all);
}

// Sets or unsets an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The build's stripped checker, read as stamping reads a base checker, and a
// scratch folder.
class BuildChecker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto read = stamping::read_base_checker(read_bytes(fs::path(dist_dir) / "checker"));
    if (auto* why = std::get_if<program::Error>(&read)) {
      load_fault = why->message;
      return;
    }
    checker = std::make_unique<stamping::BaseChecker>(std::get<stamping::BaseChecker>(std::move(read)));
    model.assign(checker->bytes.begin(), checker->bytes.end());
    varying = regions_of(*checker);
  }
  static void TearDownTestSuite() { checker.reset(); }

  void SetUp() override { ASSERT_TRUE(checker) << dist_dir << "/checker: " << load_fault; }

  static Bytes stamped(std::string_view answer, std::uint64_t seed) { return stamping::stamp(*checker, answer, seed); }

  static inline std::unique_ptr<stamping::BaseChecker> checker;
  static inline Bytes model;
  static inline std::vector<package::Region> varying;
  static inline std::string load_fault;
  support::ScratchFolder scratch;
};

TEST_F(BuildChecker, TheArchiveUnpacksThroughZlibToTheCheckerAsOneEntry) {
  ASSERT_EQ(varying.size(), 2u) << "the gate's immediates and the rule's constants";
  package::ArchiveMaker maker(model, varying, some_time);
  expect_packed(made(maker, model), model, some_time);
}

// Field for field what GNU tar writes with the options the package once
// used; GNU tar only pads its output further, with zeros, to 10240 bytes.
TEST_F(BuildChecker, TheTarIsGnuTarsUstarUpToItsBlocking) {
  write_bytes(scratch / "checker", model);
  auto tarred = shell(
      "tar --format=ustar --mtime=@1700000000 --owner=0 --group=0 --numeric-owner --mode=0755 "
      "-C \"$0\" -cf \"$0/gnu.tar\" checker",
      {scratch.string()});
  ASSERT_EQ(tarred.status, 0) << tarred.err;
  Bytes gnu = read_bytes(scratch / "gnu.tar");
  std::optional<Bytes> ours = gunzip(made(package::ArchiveMaker(model, varying, some_time), model));
  ASSERT_TRUE(ours);
  ASSERT_LE(ours->size(), gnu.size());
  EXPECT_TRUE(std::equal(ours->begin(), ours->end(), gnu.begin())) << "the tar differs from GNU tar's";
  EXPECT_TRUE(std::all_of(gnu.begin() + ours->size(), gnu.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BuildChecker, GzipTarAndPythonReadIt) {
  const fs::path archive = scratch / "checker.tar.gz";
  const Bytes bytes = made(package::ArchiveMaker(model, varying, some_time), model);
  write_bytes(archive, bytes);
  write_bytes(scratch / "checker", model);
  std::optional<Bytes> tar = gunzip(bytes);
  ASSERT_TRUE(tar);
  write_bytes(scratch / "expected.tar", *tar);
  const std::vector<std::string> args{archive.string(), scratch.string()};

  auto tested = shell("gzip -t \"$0\"", args);
  EXPECT_EQ(tested.status, 0) << "gzip -t: " << tested.err;
  auto zcat = shell("zcat \"$0\" | cmp - \"$1/expected.tar\"", args);
  EXPECT_EQ(zcat.status, 0) << "zcat | cmp: " << zcat.out << zcat.err;
  auto listed = shell("TZ=UTC tar --numeric-owner -tvzf \"$0\"", args);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("-rwxr-xr-x 0/0 ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find(" 2023-11-14 22:13 checker\n"), std::string::npos) << listed.out;

  // A user's umask must not take the run bit: -p keeps the archive's mode
  // whoever extracts it.
  auto extracted = shell("umask 077 && mkdir \"$1/out\" && tar -xpzf \"$0\" -C \"$1/out\"", args);
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  struct stat status {};
  ASSERT_EQ(stat((scratch / "out" / "checker").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_mtime), some_time);
  EXPECT_TRUE(read_bytes(scratch / "out" / "checker") == model) << "tar -x gives another file";

  // Python's tarfile: one regular entry named checker, mode 0755, owner 0
  // with no names, the given time, the model's bytes.
  auto read = run(SYSTEM_PYTHON3, {CHECKER_ARCHIVE_CHECK, archive.string(), "--checker", (scratch / "checker").string(),
                                   "--epoch", std::to_string(some_time)});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
}

TEST_F(BuildChecker, TheSameInputsGiveTheSameBytes) {
  package::ArchiveMaker maker(model, varying, some_time);
  const Bytes first = made(maker, model);
  EXPECT_TRUE(made(maker, model) == first);
  EXPECT_TRUE(made(package::ArchiveMaker(model, varying, some_time), model) == first);
}

TEST_F(BuildChecker, TheTimeIsPartOfTheBytes) {
  const Bytes at_zero = made(package::ArchiveMaker(model, varying, 0), model);
  const Bytes later = made(package::ArchiveMaker(model, varying, some_time), model);
  EXPECT_FALSE(at_zero == later);
  expect_packed(at_zero, model, 0);
  expect_packed(later, model, some_time);
}

// The point of the stretches: a checker changed only where stamping writes
// gets, from the build checker's maker, the archive a maker set up from
// that checker itself makes.
TEST_F(BuildChecker, AChangedVaryingStretchGivesTheArchiveOfThatCheckerOnItsOwn) {
  struct Case {
    std::string what;
    Bytes checker;
    bool a_checker = false;  // one stamping reads, so its own stretches are read from it, as pack_checker does
  };
  std::vector<Case> cases{{"stamped for another answer", stamped(other_answer, 7), true},
                          {"stamped for its own answer with another seed", stamped(checker->answer, 8), true}};
  for (std::size_t i = 0; i < varying.size(); ++i) {
    for (std::size_t at : {varying[i].offset, varying[i].offset + varying[i].size - 1}) {
      Bytes changed = model;
      changed[at] ^= 0x5a;
      cases.push_back({"stretch " + std::to_string(i) + " changed at " + std::to_string(at), changed});
    }
  }
  package::ArchiveMaker maker(model, varying, some_time);
  const Bytes model_archive = made(maker, model);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.checker == model);
    std::vector<package::Region> own_varying = varying;
    if (c.a_checker) {
      auto read = stamping::read_base_checker(c.checker);
      ASSERT_EQ(read.index(), 0u) << read.error().message;
      own_varying = regions_of(std::get<stamping::BaseChecker>(read));
    }
    const Bytes reused = made(maker, c.checker);
    EXPECT_TRUE(reused == made(package::ArchiveMaker(c.checker, own_varying, some_time), c.checker));
    EXPECT_FALSE(reused == model_archive);
    expect_packed(reused, c.checker, some_time);
  }
}

// One maker, many threads, each with checkers of its own: what each gets is
// what one thread alone gets.
TEST_F(BuildChecker, ThreadsShareOneMaker) {
  const package::ArchiveMaker maker(model, varying, some_time);
  constexpr std::size_t thread_count = 8;
  std::vector<Bytes> checkers, alone(thread_count), together(thread_count);
  for (std::size_t t = 0; t < thread_count; ++t) {
    checkers.push_back(stamped(other_answer, 100 + t));
    alone[t] = made(maker, checkers[t]);
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        auto archive = maker.make(checkers[t]);
        together[t] = archive.index() == 0 ? std::get<Bytes>(std::move(archive)) : Bytes();
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < thread_count; ++t) EXPECT_TRUE(together[t] == alone[t]) << "thread " << t;
}

TEST_F(BuildChecker, ACheckerOtherThanTheModelOutsideTheStretchesIsRefused) {
  package::ArchiveMaker maker(model, varying, some_time);
  const package::Region& gate = varying.front();
  const package::Region& rule = varying.back();
  for (std::size_t at : {std::size_t{0}, gate.offset - 1, gate.offset + gate.size, rule.offset - 1,
                         rule.offset + rule.size, model.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes changed = model;
    changed[at] ^= 1;
    EXPECT_EQ(refusal(maker, changed), "it differs at offset " + std::to_string(at) +
                                           " from the checker its archive was set up from, outside the "
                                           "stretches that may vary");
  }
  for (std::size_t size : {model.size() - 1, model.size() + 1, std::size_t{0}}) {
    Bytes resized = model;
    resized.resize(size);
    EXPECT_EQ(refusal(maker, resized), "it is " + std::to_string(size) + " bytes, not the " +
                                           std::to_string(model.size()) +
                                           " of the checker its archive was set up from");
  }
}

// Stretches compressed at build time are taken only where they belong to
// exactly the bytes, stretches and time given: any other is compressed
// again, and the archive is always the one a maker of its own makes.
TEST_F(BuildChecker, CarriedStretchesAreTakenOnlyWhereTheyBelong) {
  const package::Region& gate = varying.front();
  const package::Region& rule = varying.back();
  const Bytes record = package::ArchiveMaker(model, varying, some_time).carried_stretches();
  auto changed_at = [](std::size_t at) {
    Bytes changed = model;
    changed[at] ^= 1;
    return changed;
  };
  auto damaged = [&](const std::function<void(Bytes&)>& change) {
    Bytes copy = record;
    change(copy);
    return copy;
  };
  struct Case {
    std::string what;
    Bytes model;
    std::vector<package::Region> varying;
    std::uint64_t mtime;
    Bytes record;
    std::size_t compressed_here;  // of the three fixed stretches
  };
  std::vector<package::Region> shifted = varying;
  shifted.front().offset += 1;
  const std::vector<Case> cases{
      {"the same bytes, stretches and time", model, varying, some_time, record, 0},
      {"another time, in the header's stretch", model, varying, 0, record, 1},
      {"a byte changed before the gate", changed_at(gate.offset - 1), varying, some_time, record, 1},
      {"a byte changed between the gate and the rule", changed_at(gate.offset + gate.size), varying, some_time, record,
       1},
      {"a byte changed after the rule", changed_at(rule.offset + rule.size), varying, some_time, record, 1},
      {"the gate's stretch moved", model, shifted, some_time, record, 2},
      {"no record", model, varying, some_time, {}, 3},
      {"another mark", model, varying, some_time, damaged([](Bytes& r) { r[0] ^= 1; }), 3},
      {"cut short", model, varying, some_time, damaged([](Bytes& r) { r.pop_back(); }), 3},
      {"a byte past its end", model, varying, some_time, damaged([](Bytes& r) { r.push_back(0); }), 3},
      {"a compressed length past its end", model, varying, some_time,
       damaged([](Bytes& r) { r[8 + 3 * 8 + 4 + 7] = 0x7f; }), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const package::ArchiveMaker carried(c.model, c.varying, c.mtime, c.record);
    const package::ArchiveMaker fresh(c.model, c.varying, c.mtime);
    EXPECT_EQ(carried.compressed_here(), c.compressed_here);
    EXPECT_EQ(fresh.compressed_here(), 3u);
    EXPECT_TRUE(made(carried, c.model) == made(fresh, c.model));
    auto same_place = [](const package::Region& a, const package::Region& b) {
      return a.offset == b.offset && a.size == b.size;
    };
    if (std::equal(c.varying.begin(), c.varying.end(), varying.begin(), varying.end(), same_place)) {
      Bytes other = stamped(other_answer, 9);
      for (std::size_t at = 0; at < model.size(); ++at)
        if (model[at] != c.model[at]) other[at] = c.model[at];
      EXPECT_TRUE(made(carried, other) == made(fresh, other));
    }
  }
}

// Small made-up checkers, for the edges of the tar's blocks and of the
// stretches: every stretch changed still gives that checker's own archive.
TEST(ArchiveShapes, EveryStretchLayoutAndSizeUnpacksAndReusesExactly) {
  struct Layout {
    std::string what;
    std::vector<package::Region> varying;  // for a model of 1000 bytes; scaled to the size
  };
  const std::vector<Layout> layouts{
      {"none", {}},
      {"at the start", {{0, 16}}},
      {"at the end", {{984, 16}}},
      {"two in the middle", {{100, 10}, {500, 120}}},
      {"the whole file", {{0, 1000}}},
      {"touching", {{100, 10}, {110, 10}}},
  };
  for (std::size_t size : {0, 1, 511, 512, 513, 1000, 100000}) {
    Bytes model(size);
    for (std::size_t i = 0; i < size; ++i) model[i] = static_cast<std::uint8_t>((i * 7 + i / 100) & 0xff);
    for (const Layout& layout : layouts) {
      SCOPED_TRACE("size " + std::to_string(size) + ", stretches " + layout.what);
      std::vector<package::Region> varying;
      for (const package::Region& r : layout.varying) {
        const std::size_t from = r.offset * size / 1000, to = (r.offset + r.size) * size / 1000;
        varying.push_back({from, to - from});
      }
      package::ArchiveMaker maker(model, varying, 42);
      expect_packed(made(maker, model), model, 42);
      Bytes changed = model;
      for (const package::Region& r : varying)
        for (std::size_t i = r.offset; i < r.offset + r.size; ++i) changed[i] ^= 0xff;
      const Bytes reused = made(maker, changed);
      expect_packed(reused, changed, 42);
      EXPECT_TRUE(reused == made(package::ArchiveMaker(changed, varying, 42), changed));
    }
  }
}

// Stretches are joined before anything is compressed: overlapping or
// touching ones are compressed as the one stretch they cover.
TEST(ArchiveShapes, StretchesInAnyOrderOverlappingOrTouchingMakeTheSameArchive) {
  Bytes model(5000);
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<package::Region> tidy{{100, 20}, {3000, 40}};
  struct Case {
    const char* name;
    std::vector<package::Region> varying;
  };
  const std::vector<Case> cases{
      {"out of order and overlapping", {{3010, 30}, {100, 15}, {3000, 20}, {110, 10}, {50, 0}}},
      {"touching", {{100, 10}, {110, 10}, {3000, 25}, {3025, 15}}},
      {"touching, out of order", {{3020, 20}, {110, 10}, {3000, 20}, {100, 10}}},
      {"one inside another", {{100, 20}, {105, 5}, {3000, 40}, {3039, 1}}},
  };
  const Bytes expected = made(package::ArchiveMaker(model, tidy, 0), model);
  for (const Case& c : cases)
    EXPECT_TRUE(made(package::ArchiveMaker(model, c.varying, 0), model) == expected) << c.name;
}

TEST(ArchiveShapes, WhatNoUstarHeaderHoldsIsRefused) {
  const Bytes model(1000, 0x90);
  struct Case {
    std::vector<package::Region> varying;
    std::uint64_t mtime;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {{{999, 2}}, 0, "a stretch that may vary, 2 bytes at 999, ends past the checker's 1000 bytes"},
      {{{1001, 0}, {2000, 1}}, 0, "a stretch that may vary, 1 bytes at 2000, ends past the checker's 1000 bytes"},
      {{{0, SIZE_MAX}},
       0,
       "a stretch that may vary, " + std::to_string(SIZE_MAX) + " bytes at 0, ends past the checker's 1000 bytes"},
      {{{10, 5}, {12, SIZE_MAX - 11}},
       0,
       "a stretch that may vary, " + std::to_string(SIZE_MAX - 11) +
           " bytes at 12, ends past the checker's 1000 bytes"},
      {{}, 077777777777 + 1ull, "the time 8589934592 is past the latest a ustar header holds"},
      {{{999, 1}}, 077777777777, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    package::ArchiveMaker maker(model, c.varying, c.mtime);
    EXPECT_EQ(refusal(maker, model), c.refusal);
  }
}

// Eleven octal digits hold a size below 8 GiB.  The model is only measured,
// so a reservation of address space stands in for one that large.
TEST(ArchiveShapes, ACheckerTooLargeForAUstarEntryIsRefused) {
  const std::size_t size = 077777777777 + 1ull;
  void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(reserved), size);
  package::ArchiveMaker maker(huge, {}, 0);
  munmap(reserved, size);
  EXPECT_EQ(refusal(maker, Bytes(1)), "the checker is 8589934592 bytes, more than a ustar entry holds");
}

TEST(ArchiveMtime, SourceDateEpochIsAWholeNumberOfSeconds) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases{
      {nullptr, 0},
      {"0", 0},
      {"1700000000", 1700000000},
      {"8589934591", 8589934591},
      {"abc", {}},
      {"-1", {}},
      {"", {}},
      {"+5", {}},
      {" 5", {}},
      {"5 ", {}},
      {"1.5", {}},
      {"0x10", {}},
      {"8589934592", {}},
      {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    ScopedEnvironment environment("SOURCE_DATE_EPOCH", c.value);
    auto mtime = package::archive_mtime();
    if (c.seconds) {
      ASSERT_EQ(mtime.index(), 0u) << mtime.error().message;
      EXPECT_EQ(std::get<0>(mtime), *c.seconds);
    } else {
      ASSERT_EQ(mtime.index(), 1u);
      EXPECT_EQ(mtime.error().message.rfind(std::string("SOURCE_DATE_EPOCH is "), 0), 0u) << mtime.error().message;
    }
  }
}

// pack_checker on a copy of the build's checker, in a folder of its own.
class PackChecker : public BuildChecker {
 protected:
  void SetUp() override {
    BuildChecker::SetUp();
    if (HasFatalFailure()) return;
    write_bytes(scratch / "checker", model);
  }
  program::ChildRun pack(const std::vector<std::string>& args) { return run(pack_checker, args); }
};

// The build's archive keeps mode 0755 whatever the umask of the build was;
// pack_checker under umask 077 makes it again byte for byte.
TEST_F(PackChecker, UnderUmask077ItMakesTheBuildsArchiveAgain) {
  const Bytes built = read_bytes(fs::path(dist_dir) / "checker.tar.gz");
  std::optional<Bytes> tar = gunzip(built);
  ASSERT_TRUE(tar);
  const std::uint64_t build_time = read_tar(*tar).mtime;
  expect_packed(built, model, build_time);

  ScopedEnvironment environment("SOURCE_DATE_EPOCH", std::to_string(build_time).c_str());
  auto packed = shell("umask 077 && exec \"$0\" \"$1\"", {pack_checker, scratch.string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out + packed.err, "");
  EXPECT_TRUE(read_bytes(scratch / "checker.tar.gz") == built);
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << "left: " << entry.path();
}

TEST_F(PackChecker, ItTakesTheTimeFromSourceDateEpoch) {
  ScopedEnvironment environment("SOURCE_DATE_EPOCH", "1700000000");
  ASSERT_EQ(pack({scratch.string()}).status, 0);
  expect_packed(read_bytes(scratch / "checker.tar.gz"), model, some_time);
  EXPECT_TRUE(read_bytes(scratch / "checker.tar.gz") == made(package::ArchiveMaker(model, varying, some_time), model));
}

TEST_F(PackChecker, WhatItCannotPackIsRefusedAndNothingIsWritten) {
  const std::string path = (scratch / "checker").string();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string reason;  // the line on standard error holds it
    const char* epoch = nullptr;
    const char* limit = nullptr;  // a shell line run first: a file-size limit, so that writes fail
  };
  const std::vector<Case> cases{
      {"no checker", [&] { fs::remove(path); }, path + ": No such file or directory"},
      // Why stamping cannot read a file is its own to say: only the file is checked here.
      {"not stripped", [&] { fs::copy_file(UNSTRIPPED_CHECKER_PATH, path, fs::copy_options::overwrite_existing); },
       path + ": "},
      {"not ELF", [&] { std::ofstream(path) << "#!/bin/sh\necho yes\n"; }, path + ": "},
      {"a bad SOURCE_DATE_EPOCH", [] {}, path + ": SOURCE_DATE_EPOCH is \"soon\", not a whole number of seconds",
       "soon"},
      {"no room for the archive", [] {}, (scratch / "checker.tar.gz").string() + ": File too large", nullptr,
       "trap '' XFSZ; ulimit -f 1"},
      // SIGXFSZ left as the caller had it: pack_checker itself ignores it, to say which write failed.
      {"no room for the archive, SIGXFSZ not ignored by the caller", [] {},
       (scratch / "checker.tar.gz").string() + ": File too large", nullptr, "trap - XFSZ; ulimit -f 1"},
      {"a folder where the archive goes", [&] { fs::create_directories(scratch / "checker.tar.gz" / "in-the-way"); },
       (scratch / "checker.tar.gz").string() + ": a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch.renew();
    write_bytes(scratch / "checker", model);
    c.arrange();
    ScopedEnvironment environment("SOURCE_DATE_EPOCH", c.epoch);
    auto packed = c.limit ? shell(std::string(c.limit) + " && exec \"$0\" \"$1\"", {pack_checker, scratch.string()})
                          : pack({scratch.string()});
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.err.rfind("pack_checker: ", 0), 0u) << packed.err;
    EXPECT_NE(packed.err.find(c.reason), std::string::npos) << packed.err;
    EXPECT_EQ(std::count(packed.err.begin(), packed.err.end(), '\n'), 1) << packed.err;
    EXPECT_FALSE(fs::is_regular_file(scratch / "checker.tar.gz"));
    for (const auto& entry : fs::directory_iterator(scratch.path()))
      EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << "left: " << entry.path();
  }
}

// What stands at DIR/checker.tar.gz and is no regular file is written
// through and kept (a null device made here, a FIFO); a link is followed
// and its target replaced.
TEST_F(PackChecker, AnArchiveThatIsNoRegularFileIsWrittenThroughAndALinkIsFollowed) {
  ASSERT_EQ(pack({scratch.string()}).status, 0);
  const Bytes packed = read_bytes(scratch / "checker.tar.gz");
  const fs::path archive = scratch / "checker.tar.gz";
  auto kind = [&] { return fs::symlink_status(archive).type(); };

  fs::remove(archive);
  if (getuid() == 0) {
    ASSERT_EQ(mknod(archive.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_EQ(pack({scratch.string()}).status, 0);
    EXPECT_EQ(kind(), fs::file_type::character);
    fs::remove(archive);
  }

  ASSERT_EQ(mkfifo(archive.c_str(), 0600), 0);
  // Held open for writing until pack_checker is done, so that the reader
  // sees the end only then, and never waits for ever on a FIFO replaced.
  int holder = open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  std::thread reader([&] {
    std::ifstream fifo(archive, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(fifo), {}) == packed);
  });
  auto through_fifo = pack({scratch.string()});
  close(holder);
  reader.join();
  EXPECT_EQ(through_fifo.status, 0) << through_fifo.err;
  EXPECT_EQ(kind(), fs::file_type::fifo);
  fs::remove(archive);

  fs::create_directories(scratch / "elsewhere");
  fs::create_symlink("elsewhere/packed.tgz", archive);
  auto through_link = pack({scratch.string()});
  EXPECT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_EQ(kind(), fs::file_type::symlink);
  EXPECT_TRUE(read_bytes(scratch / "elsewhere" / "packed.tgz") == packed);
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << "left: " << entry.path();
}

// A wrong command line gets one line of why, then the usage.
TEST_F(PackChecker, UsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "pack_checker takes one DIR"},
      {{scratch.string(), scratch.string()}, "pack_checker takes one DIR"},
      {{"-x"}, "unknown option -x"},
      {{""}, "DIR is empty"},
      {{"--frobnicate", scratch.string()}, "unknown option --frobnicate"},
  };
  for (const auto& [args, why] : cases) {
    auto packed = pack(args);
    EXPECT_EQ(packed.status, 2) << why;
    EXPECT_EQ(packed.err.rfind("pack_checker: " + why + "\nusage: pack_checker DIR", 0), 0u) << packed.err;
  }
  auto help = pack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: pack_checker DIR", 0), 0u);
  EXPECT_FALSE(fs::exists(scratch / "checker.tar.gz"));
}

}  // namespace
