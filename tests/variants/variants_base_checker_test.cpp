// The base checker's prepared file, from the inside: made once and used
// after, giving what preparing gives; a damaged one, or one of another base
// checker, time or release, never used and replaced; no answer in any; and
// the folders it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "program/program.h"
#include "stamping/stamping.h"
#include "support/scratch_folder.h"
#include "variants/base_checker/carried_base_checker.h"
#include "variants/base_checker/prepared.h"
#include "variants/base_checker/source.h"
#include "variants/records/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace variants;
using Bytes = std::vector<std::uint8_t>;
using base_checker::PreparedFile;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string read_text(const fs::path& path) {
  Bytes bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

bool holds(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

const std::string other_answer = "abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}";

// The two base checkers a run may have: the carried one (an empty path) and
// the build's stripped checker, named by --from.
struct Base {
  const char* what;
  std::string path;
  std::string answer;  // what it accepts
};
const std::vector<Base> bases = {{"the carried base checker", "", read_text(PLACEHOLDER_ANSWER_FILE_PATH)},
                                 {"a base checker named by --from", DIST_CHECKER_PATH, read_text(ANSWER_FILE_PATH)}};

// What a Source decides of a team's files: where a stamp writes, and the
// archive of a checker stamped from it.
struct Made {
  std::vector<std::pair<std::size_t, std::size_t>> gate;
  model::ConstantOffsets constants;
  Bytes archive;
  bool operator==(const Made&) const = default;
};

Made made_with(const base_checker::Source& source) {
  Made made{{}, source.checker.constants, {}};
  for (const stamping::GatePlace& place : source.checker.gate) made.gate.push_back({place.position, place.offset});
  auto archive = source.archive_maker().make(stamping::stamp(source.checker, other_answer, 7));
  if (archive) made.archive = *std::move(archive);
  return made;
}

// What preparing the base checker gives, with no prepared file.
Made prepared_here(const Base& base) {
  auto source = base_checker::load(base.path);
  if (!source || !source->prepare_archive()) return {};
  return made_with(*source);
}

// Sets or unsets SOURCE_DATE_EPOCH for one scope.
class ArchiveTime {
 public:
  explicit ArchiveTime(const char* value) {
    if (const char* old = std::getenv("SOURCE_DATE_EPOCH")) old_ = old;
    value ? setenv("SOURCE_DATE_EPOCH", value, 1) : unsetenv("SOURCE_DATE_EPOCH");
  }
  ~ArchiveTime() { old_ ? setenv("SOURCE_DATE_EPOCH", old_->c_str(), 1) : unsetenv("SOURCE_DATE_EPOCH"); }

 private:
  std::optional<std::string> old_;
};

// A folder of the test's own that only its owner may write, as the tool
// asks, and each base checker's prepared file's path in it.
class Prepared : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0); }

  fs::path file_of(const Base& base, std::uint64_t mtime = 0) const {
    std::string digest =
        base.path.empty() ? std::string(base_checker::carried_sha256()) : records::sha256_hex(read_bytes(base.path));
    return folder / base_checker::prepared_file_name(digest, mtime);
  }

  // The file a run of BASE makes in a folder of its own.
  Bytes made_alone(const Base& base) {
    const fs::path alone = folder / ("alone-" + std::to_string(++alone_count_));
    fs::create_directory(alone);
    chmod(alone.c_str(), 0700);
    if (!base_checker::load_prepared(base.path, alone.string())) return {};
    for (const auto& entry : fs::directory_iterator(alone)) return read_bytes(entry.path());
    return {};
  }

  // Loads BASE through the folder: how its file was found, and what it gives.
  std::optional<base_checker::Loaded> load(const Base& base) {
    auto loaded = base_checker::load_prepared(base.path, folder.string());
    if (!loaded) {
      ADD_FAILURE() << base.what << ": " << loaded.error().message;
      return std::nullopt;
    }
    return *std::move(loaded);
  }

  support::ScratchFolder folder;

 private:
  int alone_count_ = 0;
};

// The digest that names the carried base checker's prepared files is that
// of the bytes it carries.
TEST(CarriedBaseChecker, ItsDigestIsThatOfTheBytesItCarries) {
  EXPECT_EQ(records::sha256_hex(base_checker::carried_bytes()), base_checker::carried_sha256());
}

TEST_F(Prepared, AFileMadeOnceIsUsedAfterAndGivesWhatPreparingGives) {
  for (const Base& base : bases) {
    SCOPED_TRACE(base.what);
    folder.renew();
    auto first = load(base);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->found, PreparedFile::absent);
    EXPECT_FALSE(first->not_kept) << first->not_kept->message;
    ASSERT_TRUE(fs::exists(file_of(base)));
    const Bytes kept = read_bytes(file_of(base));
    auto second = load(base);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->found, PreparedFile::used);
    EXPECT_EQ(second->source.checker.answer, "") << "a used file gives no answer: it holds none";
    EXPECT_TRUE(made_with(second->source) == prepared_here(base));
    EXPECT_TRUE(made_with(first->source) == prepared_here(base));
    EXPECT_TRUE(read_bytes(file_of(base)) == kept) << "a used file is left as it is";
    // The carried base checker's stretches are those variants carries: its
    // file holds its places alone.
    if (base.path.empty()) EXPECT_LT(kept.size(), 4096u);
  }
}

// Any byte changed, or one more or fewer, and the file is damaged: not used,
// and replaced by the one this run prepared.
TEST_F(Prepared, ADamagedFileIsNeverUsedAndIsReplaced) {
  for (const Base& base : bases) {
    folder.renew();
    ASSERT_TRUE(load(base));
    const Bytes sound = read_bytes(file_of(base));
    const std::size_t size = sound.size();
    // The mark, the version and the digest with their lengths, the time, the
    // size and the count of the gate's places.
    const std::size_t places_at = 8 + 8 + std::strlen(program::project_version()) + 8 + 64 + 8 + 8 + 8;
    auto flipped = [&](std::size_t at) {
      Bytes damaged = sound;
      damaged[at] ^= 0x01;
      return damaged;
    };
    struct Case {
      std::string what;
      Bytes bytes;
    };
    std::vector<Case> cases = {
        {"its mark", flipped(0)},
        {"a gate place", flipped(places_at + 3)},
        {"the middle", flipped(size / 2)},
        {"a stretch's compressed bytes, near the end", flipped(size - 64 - 100)},
        {"its digest", flipped(size - 1)},
        {"cut short", Bytes(sound.begin(), sound.end() - 1)},
        {"a byte more",
         [&] {
           Bytes longer = sound;
           longer.push_back(0);
           return longer;
         }()},
        {"empty", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(base.what) + ": " + c.what);
      write_bytes(file_of(base), c.bytes);
      auto loaded = load(base);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->found, PreparedFile::damaged);
      EXPECT_TRUE(made_with(loaded->source) == prepared_here(base));
      EXPECT_TRUE(read_bytes(file_of(base)) == sound) << "not replaced";
    }
  }
}

// A file whose SHA-256 is sound but that names another base checker, time,
// release or way of keeping its stretches is not used either.
TEST_F(Prepared, ASoundFileOfAnotherBaseCheckerTimeOrReleaseIsNotUsed) {
  const Base& carried = bases[0];
  const Base& from = bases[1];
  const Base carried_copy{"--from naming a copy of the carried bytes", CARRIED_BASE_CHECKER_PATH, carried.answer};
  ASSERT_TRUE(load(carried));
  ASSERT_TRUE(load(from));
  const Bytes carried_file = read_bytes(file_of(carried));
  // The same bytes signed again, with the text at AT (after its length) changed.
  auto signed_again = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    bytes.resize(bytes.size() - 64);
    const std::string digest = records::sha256_hex(bytes);
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    return bytes;
  };
  const std::size_t version_at = 8 + 8, stretches_at = carried_file.size() - 64 - 8 - 8;
  struct Case {
    std::string what;
    const Base& base;
    Bytes bytes;
    PreparedFile found;
  };
  const std::vector<Case> cases = {
      {"--from's file under the carried one's name", carried, read_bytes(file_of(from)), PreparedFile::another},
      {"the carried one's under --from's", from, carried_file, PreparedFile::another},
      {"another release", carried, signed_again(carried_file, version_at), PreparedFile::another},
      {"the carried one's, for a copy of its bytes", carried_copy, carried_file, PreparedFile::another},
      {"another way of keeping its stretches", carried, signed_again(carried_file, stretches_at),
       PreparedFile::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes sound = made_alone(c.base);
    write_bytes(file_of(c.base), c.bytes);
    auto loaded = load(c.base);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->found, c.found);
    EXPECT_TRUE(made_with(loaded->source) == prepared_here(c.base));
    EXPECT_TRUE(read_bytes(file_of(c.base)) == sound) << "not replaced";
  }

  // Another archive time has a file of its own, whose stretches are in it:
  // the carried ones were compressed for the time 0.
  {
    ArchiveTime later("1700000000");
    auto first = load(carried);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->found, PreparedFile::absent);
    auto second = load(carried);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->found, PreparedFile::used);
    EXPECT_TRUE(made_with(second->source) == prepared_here(carried));
    EXPECT_GT(fs::file_size(file_of(carried, 1700000000)), 4096u);
    // The time 0's file under this time's name.
    write_bytes(file_of(carried, 1700000000), carried_file);
    auto other_time = load(carried);
    ASSERT_TRUE(other_time);
    EXPECT_EQ(other_time->found, PreparedFile::another);
  }
  EXPECT_TRUE(read_bytes(file_of(carried)) == carried_file);
}

// Places are offsets, and the shared stretches lie outside every byte an
// answer sets: neither base checker's answer, nor its body, is in its file.
TEST_F(Prepared, NoFileHoldsItsBaseCheckersAnswer) {
  for (const Base& base : bases) {
    SCOPED_TRACE(base.what);
    ASSERT_EQ(base.answer.size(), 42u);
    ASSERT_TRUE(load(base));
    const Bytes file = read_bytes(file_of(base));
    EXPECT_FALSE(holds(file, base.answer));
    EXPECT_FALSE(holds(file, std::string_view(base.answer).substr(5, 32)));
  }
}

TEST_F(Prepared, AFolderThatIsNoneOrThatOthersMayWriteInIsRefused) {
  write_bytes(folder / "a-file", {});
  fs::create_directory(folder / "shared");
  struct Case {
    std::string what;
    fs::path path;
    mode_t mode;  // of "shared"
    std::string why;
  };
  const std::vector<Case> cases = {
      {"missing", folder / "none", 0700, "No such file or directory"},
      {"a file", folder / "a-file", 0700, "not a folder"},
      {"its group may write", folder / "shared", 0770, "others may write in it; chmod go-w it first"},
      {"anyone may write", folder / "shared", 0703, "others may write in it; chmod go-w it first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod((folder / "shared").c_str(), c.mode), 0);
    auto loaded = base_checker::load_prepared("", c.path.string());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "prepared folder " + c.path.string() + ": " + c.why);
  }
  EXPECT_TRUE(fs::is_empty(folder / "shared"));
}

// A file that cannot be kept is said, and the run goes on with what it
// prepared.
TEST_F(Prepared, WhatCannotBeKeptIsSaidAndTheRunGoesOn) {
  const Base& carried = bases[0];
  fs::create_directory(file_of(carried));
  auto loaded = load(carried);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->found, PreparedFile::damaged);
  ASSERT_TRUE(loaded->not_kept);
  EXPECT_NE(loaded->not_kept->message.find(file_of(carried).string() + ": a directory"), std::string::npos)
      << loaded->not_kept->message;
  EXPECT_TRUE(made_with(loaded->source) == prepared_here(carried));
}

}  // namespace
