// The inputs of a per-team build: the teams file, the answer template, the
// key, the folder names and the derivation of answers and seeds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "answer_form.h"
#include "inputs.h"

namespace {

using namespace variants;
namespace fs = std::filesystem;

const std::string base = "ctfx{????????????_fixed_part_of_the_}20??}";

struct Refusal {
  const char* name;
  std::string input;
  const char* message;
};

TEST(Teams, RefusalsNameTheLine) {
  const Refusal cases[] = {
      {"empty", "", "the teams file names no team"},
      {"only blank lines", "\n  \n\r\n", "the teams file names no team"},
      {"duplicate", "red\nblue\n\nred\n", "line 4: the same team as line 1"},
      {"tab", "red\nbl\tue\n", "line 2: holds the control character U+0009"},
      {"escape", "\x1b[31mred\n", "line 1: holds the control character U+001B"},
      {"delete", "red\x7f\n", "line 1: holds the control character U+007F"},
      {"C1 control", "red\xc2\x85\n", "line 1: holds the control character U+0085"},
      {"lone continuation", "ok\n\x80team\n", "line 2: not valid UTF-8 at byte 1"},
      {"overlong slash", "a\xc0\xaf\n", "line 1: not valid UTF-8 at byte 2"},
      {"surrogate", "\xed\xa0\x80\n", "line 1: not valid UTF-8 at byte 1"},
      {"past U+10FFFF", "\xf4\x90\x80\x80\n", "line 1: not valid UTF-8 at byte 1"},
      {"cut short", "team \xe2\x82", "line 1: not valid UTF-8 at byte 6"},
  };
  for (const Refusal& c : cases) {
    auto result = parse_teams(c.input);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
    EXPECT_EQ(std::get<std::string>(result), c.message) << c.name;
  }
}

TEST(Teams, KeepsNamesAsWrittenWithTheirLines) {
  auto result = parse_teams("Red Team\r\n\nÜnïcødé 🏁\n  \nblue");
  ASSERT_TRUE(std::holds_alternative<std::vector<Team>>(result)) << std::get<std::string>(result);
  const auto& teams = std::get<std::vector<Team>>(result);
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].name, "Red Team");
  EXPECT_EQ(teams[0].line, 1u);
  EXPECT_EQ(teams[1].name, "Ünïcødé 🏁");
  EXPECT_EQ(teams[1].line, 3u);
  EXPECT_EQ(teams[2].name, "blue");
  EXPECT_EQ(teams[2].line, 5u);
}

TEST(Folders, NoNameReachesAPath) {
  const std::pair<std::string, const char*> cases[] = {
      {"../x", "3-x"},
      {"/etc", "3-etc"},
      {"..", "3-team"},
      {"; rm -rf ~", "3-rm-rf"},
      {"Red  Team", "3-red-team"},
      {"\xf0\x9f\x8f\x81", "3-team"},
      {"Ünïcødé 🏁", "3-n-c-d"},
      {std::string(100, 'a'), "3-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(folder_for(name, 3), folder) << name;
}

TEST(Template, RefusalsNameThePosition) {
  const Refusal cases[] = {
      {"lead", "ct?x{????????????_fixed_part_of_the_}20??}",
       "TEMPLATE position 2 holds '?': the lead is the event's prefix and has no per-team positions"},
      {"closing brace", "ctfx{????????????_fixed_part_of_the_}2026?",
       "TEMPLATE position 41 holds '?', expected '}'"},
      {"too short", "ctfx{????????????_fixed_part_of_the}20??}", "TEMPLATE is 41 bytes long"},
      {"letter in tail", "ctfx{????????????_fixed_part_of_the_}2a??}",
       "TEMPLATE position 38 holds 'a' (0x61), expected an ASCII digit"},
      {"space in body", "ctfx{???????????? fixed_part_of_the_}20??}", "TEMPLATE position 17 holds byte 0x20"},
      {"too few bits", "ctfx{????????_fixed_part_of_the_body}2026}",
       "TEMPLATE has 8 per-team positions, 47.8 bits; at least 48 are needed"},
      {"no per-team positions", "ctfx{th3_unw1nd3r_c0mput3s_th3_v3rd1c2026}", "TEMPLATE has 0 per-team positions"},
  };
  for (const Refusal& c : cases) {
    auto result = parse_template(c.input);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
    EXPECT_TRUE(std::get<std::string>(result).starts_with(c.message)) << c.name << ": " << std::get<std::string>(result);
  }
}

TEST(Template, FortyEightBitsAreEnough) {
  // Eight body positions give 47.8 bits; one more tail digit passes 48.
  auto result = parse_template("ctfx{????????_fixed_part_of_the_body}202?}");
  ASSERT_TRUE(std::holds_alternative<Template>(result)) << std::get<std::string>(result);
  EXPECT_GE(std::get<Template>(result).bits(), minimum_template_bits);
}

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("team " + std::to_string(i));
  return out;
}

TEST(Derivation, AnswersFitTheFormAndDifferOnlyWhereMarked) {
  Template t = std::get<Template>(parse_template(base));
  const std::string key(32, 'k');
  for (const std::string& name : names(300)) {
    std::string answer = answer_for(t, key, name);
    ASSERT_FALSE(verdict::answer_form_error(answer)) << *verdict::answer_form_error(answer);
    for (std::size_t i = 0; i < answer.size(); ++i) {
      if (t.text[i] != '?') {
        EXPECT_EQ(answer[i], t.text[i]) << "position " << i;
      } else {
        std::string_view alphabet = i < verdict::tail_offset ? body_alphabet : tail_alphabet;
        EXPECT_NE(alphabet.find(answer[i]), std::string_view::npos) << "position " << i;
      }
    }
  }
}

TEST(Derivation, FollowsTheKeyAndTheNameAlone) {
  Template t = std::get<Template>(parse_template(base));
  const std::string key(32, 'k'), other_key(32, 'K');
  EXPECT_EQ(answer_for(t, key, "red"), answer_for(t, key, "red"));
  EXPECT_EQ(seed_for(key, "red"), seed_for(key, "red"));
  EXPECT_NE(answer_for(t, key, "red"), answer_for(t, key, "blue"));
  EXPECT_NE(answer_for(t, key, "red"), answer_for(t, other_key, "red"));
  EXPECT_NE(seed_for(key, "red"), seed_for(key, "blue"));
  EXPECT_NE(seed_for(key, "red"), seed_for(other_key, "red"));
  // A name that is a prefix of another, or the two joined differently,
  // still gives another answer: the name is the whole rest of the input.
  EXPECT_NE(answer_for(t, key, "re"), answer_for(t, key, "red"));
}

// Every symbol of an alphabet equally often: a plain byte % 63 would make
// the first four symbols a quarter more frequent than the rest.
TEST(Derivation, MapsOntoTheAlphabetsWithoutBias) {
  Template t = std::get<Template>(parse_template(base));
  const std::string key(32, 'k');
  std::map<char, std::size_t> body, tail;
  std::size_t body_draws = 0, tail_draws = 0;
  for (const std::string& name : names(4000)) {
    std::string answer = answer_for(t, key, name);
    for (std::size_t position : t.body_positions) ++body[answer[position]], ++body_draws;
    for (std::size_t position : t.tail_positions) ++tail[answer[position]], ++tail_draws;
  }
  auto check = [](const std::map<char, std::size_t>& counts, std::string_view alphabet, std::size_t draws) {
    EXPECT_EQ(counts.size(), alphabet.size());
    double expected = double(draws) / alphabet.size();
    for (char symbol : alphabet) {
      double seen = counts.count(symbol) ? double(counts.at(symbol)) : 0;
      EXPECT_NEAR(seen / expected, 1.0, 0.1) << "'" << symbol << "' drawn " << seen << " times, expected " << expected;
    }
  };
  check(body, body_alphabet, body_draws);
  check(tail, tail_alphabet, tail_draws);
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("variants_keys." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes, mode_t mode) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir;
};

TEST_F(Keys, NewKeyIsThirtyTwoPrivateBytesAndNeverOverwritten) {
  std::string path = (dir / "key").string(), second = (dir / "second").string();
  ASSERT_EQ(write_new_key(path), "");
  ASSERT_EQ(write_new_key(second), "");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  auto key = read_key(path);
  ASSERT_EQ(key.index(), 0u) << std::get<1>(key);
  EXPECT_NE(std::get<0>(key), std::get<0>(read_key(second)));
  EXPECT_EQ(write_new_key(path), path + ": exists; a key is never overwritten");
  EXPECT_EQ(std::get<0>(read_key(path)), std::get<0>(key));
}

TEST_F(Keys, RefusesMissingShortDirectoryAndShared) {
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {write("short", std::string(31, 'k'), 0600), "holds 31 bytes; a key is at least 32"},
      {write("shared", std::string(32, 'k'), 0640), "others can read it; chmod 600 it first"},
      {dir.string(), "not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    auto key = read_key(path);
    ASSERT_EQ(key.index(), 1u) << path;
    EXPECT_NE(std::get<1>(key).find(message), std::string::npos) << std::get<1>(key);
    EXPECT_TRUE(std::get<1>(key).starts_with("key " + path + ": "));
  }
}

}  // namespace
