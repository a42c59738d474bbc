// The inputs of a per-team build: the teams file, the answer pattern, the
// key, the folder names and the derivation of answers and seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "model/answer_form.h"
#include "model/answer_layout.h"
#include "model/rule_seed.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "variants/inputs/key.h"
#include "variants/inputs/pattern.h"
#include "variants/inputs/teams.h"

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
      {"only a zero-width space", "red\n\u200b\n",
       "line 2: reads as a blank name: it holds only white space and invisible characters"},
      {"only no-break spaces", "\u00a0\u00a0\n",
       "line 1: reads as a blank name: it holds only white space and invisible characters"},
      {"soft hyphen, word joiner, ideographic space", "red\n\u00ad\u2060\u3000 \n",
       "line 2: reads as a blank name: it holds only white space and invisible characters"},
  };
  for (const Refusal& c : cases) {
    auto result = inputs::parse_teams(c.input);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(Teams, KeepsNamesAsWrittenWithTheirLines) {
  auto result = inputs::parse_teams("Red Team\r\n\nÜnïcødé 🏁\n  \nblue");
  ASSERT_TRUE(std::holds_alternative<std::vector<inputs::Team>>(result)) << result.error().message;
  const auto& teams = std::get<std::vector<inputs::Team>>(result);
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].name, "Red Team");
  EXPECT_EQ(teams[0].line, 1u);
  EXPECT_EQ(teams[1].name, "Ünïcødé 🏁");
  EXPECT_EQ(teams[1].line, 3u);
  EXPECT_EQ(teams[2].name, "blue");
  EXPECT_EQ(teams[2].line, 5u);
}

struct NamePair {
  const char* why;
  std::string first, second;
};

// Names a person reads as one team: the second line is refused, naming the
// first.
TEST(Teams, NamesThatReadAsOneAreOneTeam) {
  const NamePair cases[] = {
      {"no-break space", "Red Team", "Red\u00a0Team"},
      {"narrow no-break space", "Red Team", "Red\u202fTeam"},
      {"em space", "Red Team", "Red\u2003Team"},
      {"ideographic space", "Red Team", "Red\u3000Team"},
      {"ogham space mark, which folding keeps", "Red Team", "Red\u1680Team"},
      {"line separator", "Red Team", "Red\u2028Team"},
      {"full-width letters", "Red Team", "\uff32\uff45\uff44 \uff34\uff45\uff41\uff4d"},
      {"upper case", "Red Team", "RED TEAM"},
      {"case folding, not lower-casing", "Straße", "STRASSE"},
      {"ligature", "fire", "\ufb01re"},
      {"roman numeral", "Team I", "Team \u2160"},
      {"composed and decomposed accent", "caf\u00e9", "cafe\u0301"},
      {"zero-width space inside", "RedTeam", "Red\u200bTeam"},
      {"zero-width space between spaces", "Red Team", "Red \u200b Team"},
      {"soft hyphen", "Red Team", "Red Te\u00adam"},
      {"byte-order mark inside the file", "blue", "\ufeffblue"},
      {"run of spaces", "Red Team", "Red    Team"},
      {"run of mixed white space", "Red Team", "Red \u00a0\u2003 Team"},
      {"leading and trailing spaces", "Red Team", "  Red Team  "},
      {"leading no-break space", "Red Team", "\u00a0Red Team"},
  };
  for (const NamePair& c : cases) {
    auto result = inputs::parse_teams(c.first + "\ngreen\n" + c.second + "\n");
    ASSERT_FALSE(result.ok()) << c.why;
    EXPECT_EQ(result.error().message, "line 3: the same team as line 1") << c.why;
  }
}

// Names that differ once folded stay two teams.  NFKC_Casefold keeps
// accents, and it does not map letters of one script onto look-alikes of
// another.
TEST(Teams, NamesThatDifferStayTwoTeams) {
  const NamePair cases[] = {
      {"number", "Team 1", "Team 2"},
      {"accent", "\u00e9", "e"},
      {"diaeresis", "M\u00fcller", "Muller"},
      {"a space is not nothing", "Red Team", "RedTeam"},
      {"hyphen", "Red Team", "Red-Team"},
      {"Cyrillic look-alike", "Red Team", "Red T\u0435am"},
      {"Arabic-Indic digit", "Team 1", "Team \u0661"},
  };
  for (const NamePair& c : cases) {
    auto result = inputs::parse_teams(c.first + "\n" + c.second + "\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<inputs::Team>>(result)) << c.why << ": " << result.error().message;
    EXPECT_EQ(std::get<std::vector<inputs::Team>>(result).size(), 2u) << c.why;
  }
}

TEST(Teams, TheFormFoldsThenCollapsesWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Red\u00a0\u00a0TEAM\u200b ", "red team"}, {"\uff32\uff45\uff44", "red"}, {"a \u200b b", "a b"},
      {"\u2003a\u3000\u3000b\u2028", "a b"},        {"\u200b\u00a0", ""},          {"Ünïcødé 🏁", "ünïcødé 🏁"},
  };
  for (const auto& [name, form] : cases) EXPECT_EQ(inputs::team_name_form(name), form) << name;
}

// A name of printable ASCII alone is folded without utf8proc: its form is
// the one utf8proc gives, here made to give it by a letter of Latin-1 after
// it, which folds to itself and joins no letter before it.
TEST(Teams, APrintableAsciiNameFoldsAsUtf8procFoldsIt) {
  std::vector<std::string> names = {"ctfd:c3:t7", "  Red   TEAM  ", "A Z", "@[`{~", "x"};
  for (char c = 0x20; c < 0x7f; ++c) names.push_back(std::string("a") + c + "Z");
  for (const std::string& name : names) {
    std::string folded = inputs::team_name_form(name + "\u00e9");
    ASSERT_TRUE(folded.ends_with("\u00e9")) << name;
    std::string trailing_spaces_dropped = folded.substr(0, folded.size() - 2);
    while (!trailing_spaces_dropped.empty() && trailing_spaces_dropped.back() == ' ')
      trailing_spaces_dropped.pop_back();
    EXPECT_EQ(inputs::team_name_form(name), trailing_spaces_dropped) << name;
  }
}

// The name is kept as written: it is what the answer and seed derive from,
// so an event made before the comparison folded names comes out the same.
TEST(Teams, KeepsTheWrittenNameAndDropsAByteOrderMark) {
  auto result = inputs::parse_teams("\xEF\xBB\xBFRed Team\n  Blue\u00a0Team \n");
  ASSERT_TRUE(std::holds_alternative<std::vector<inputs::Team>>(result)) << result.error().message;
  const auto& teams = std::get<std::vector<inputs::Team>>(result);
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].name, "Red Team");
  EXPECT_EQ(teams[0].folder, "1-red-team");
  EXPECT_EQ(teams[1].name, "  Blue\u00a0Team ");
  // A file holding only the mark names no team.
  EXPECT_EQ(inputs::parse_teams("\xEF\xBB\xBF\n").error().message, "the teams file names no team");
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
  for (const auto& [name, folder] : cases) EXPECT_EQ(inputs::folder_for(name, 3), folder) << name;
}

TEST(AnswerPattern, RefusalsNameThePosition) {
  const Refusal cases[] = {
      {"lead", "ct?x{????????????_fixed_part_of_the_}20??}",
       "PATTERN position 2 holds '?': the lead is the event's prefix and has no per-team positions"},
      {"closing brace", "ctfx{????????????_fixed_part_of_the_}2026?", "PATTERN position 41 holds '?', expected '}'"},
      {"too short", "ctfx{????????????_fixed_part_of_the}20??}", "PATTERN is 41 bytes long"},
      {"letter in tail", "ctfx{????????????_fixed_part_of_the_}2a??}",
       "PATTERN position 38 holds 'a' (0x61), expected an ASCII digit"},
      {"space in body", "ctfx{???????????? fixed_part_of_the_}20??}", "PATTERN position 17 holds byte 0x20"},
      {"too few bits", "ctfx{????????_fixed_part_of_the_body}2026}",
       "PATTERN has 8 per-team positions, 47.8 bits; at least 48 are needed"},
      {"no per-team positions", "ctfx{th3_unw1nd3r_c0mput3s_th3_v3rd1c2026}", "PATTERN has 0 per-team positions"},
  };
  for (const Refusal& c : cases) {
    auto result = inputs::parse_pattern(c.input);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << c.name << ": " << result.error().message;
  }
}

TEST(AnswerPattern, FortyEightBitsAreEnough) {
  // Eight body positions give 47.8 bits; one more tail digit passes 48.
  auto result = inputs::parse_pattern("ctfx{????????_fixed_part_of_the_body}202?}");
  ASSERT_TRUE(std::holds_alternative<inputs::AnswerPattern>(result)) << result.error().message;
  EXPECT_GE(std::get<inputs::AnswerPattern>(result).bits(), inputs::minimum_pattern_bits);
}

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("team " + std::to_string(i));
  return out;
}

TEST(Derivation, AnswersFitTheFormAndDifferOnlyWhereMarked) {
  inputs::AnswerPattern t = std::get<inputs::AnswerPattern>(inputs::parse_pattern(base));
  inputs::DerivationKey key(std::string(32, 'k'));
  for (const std::string& name : names(300)) {
    std::string answer = inputs::answer_for(t, key, name);
    auto form = model::check_answer_form(answer);
    ASSERT_TRUE(form.ok()) << form.error().message;
    for (std::size_t i = 0; i < answer.size(); ++i) {
      if (t.text[i] != '?') {
        EXPECT_EQ(answer[i], t.text[i]) << "position " << i;
      } else {
        std::string_view alphabet = i < model::tail_offset ? inputs::body_alphabet : inputs::tail_alphabet;
        EXPECT_NE(alphabet.find(answer[i]), std::string_view::npos) << "position " << i;
      }
    }
  }
}

TEST(Derivation, FollowsTheKeyAndTheNameAlone) {
  inputs::AnswerPattern t = std::get<inputs::AnswerPattern>(inputs::parse_pattern(base));
  inputs::DerivationKey key(std::string(32, 'k')), other_key(std::string(32, 'K'));
  EXPECT_EQ(inputs::answer_for(t, key, "red"), inputs::answer_for(t, key, "red"));
  EXPECT_EQ(inputs::seed_for(key, "red"), inputs::seed_for(key, "red"));
  EXPECT_NE(inputs::answer_for(t, key, "red"), inputs::answer_for(t, key, "blue"));
  EXPECT_NE(inputs::answer_for(t, key, "red"), inputs::answer_for(t, other_key, "red"));
  EXPECT_NE(inputs::seed_for(key, "red"), inputs::seed_for(key, "blue"));
  EXPECT_NE(inputs::seed_for(key, "red"), inputs::seed_for(other_key, "red"));
  // A name that is a prefix of another, or the two joined differently,
  // still gives another answer: the name is the whole rest of the input.
  EXPECT_NE(inputs::answer_for(t, key, "re"), inputs::answer_for(t, key, "red"));
}

std::string key_of_bytes_0_to_31() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Pinned outputs of the derivation.  While these hold, an event's files can
// be made again byte for byte from its key, teams and pattern; any change to
// the HMAC inputs (a label, the counter, the order) or to the mapping onto
// the alphabets turns them red.
TEST(Derivation, KnownVectors) {
  struct Vector {
    std::string name, answer;
    std::uint64_t seed;
  };
  const Vector vectors[] = {
      {"Red Team", "ctfx{Oms3OLnHKIhd_fixed_part_of_the_}2035}", 6955996650473601400u},
      {"Ünïcødé 🏁", "ctfx{9AxyvCEg8AZZ_fixed_part_of_the_}2093}", 14688389922759573774u},
      // Compared as "Red Team", derived as written.
      {"Red  Team", "ctfx{louuXzPeou8L_fixed_part_of_the_}2046}", 3924367561028821299u},
  };
  inputs::AnswerPattern t = std::get<inputs::AnswerPattern>(inputs::parse_pattern(base));
  inputs::DerivationKey key(key_of_bytes_0_to_31());
  for (const Vector& v : vectors) {
    EXPECT_EQ(inputs::answer_for(t, key, v.name), v.answer) << v.name;
    EXPECT_EQ(inputs::seed_for(key, v.name), v.seed) << v.name;
  }
  // The first team of a file that starts with a byte-order mark derives from
  // its name without the mark.
  auto teams = std::get<std::vector<inputs::Team>>(inputs::parse_teams("\xEF\xBB\xBFRed Team\n"));
  EXPECT_EQ(inputs::answer_for(t, key, teams[0].name), vectors[0].answer);
  EXPECT_EQ(inputs::seed_for(key, teams[0].name), vectors[0].seed);
}

// One keyed context serves every identity, in any order and between the
// answers' and the seeds' derivations: each derivation is the HMAC of its
// own message alone, as a one-shot HMAC gives it, and a copy of a context
// that has already derived is a context of its own.
TEST(Derivation, OneKeyedContextGivesEachMessageItsOwnHmac) {
  const std::string key = key_of_bytes_0_to_31();
  auto one_shot = [&](std::string_view label, std::string_view text) {
    std::string message = model::labelled_message(label, text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
  };
  inputs::DerivationKey reused(key);
  const std::vector<std::string> texts = names(200);
  for (const std::string& text : texts) {
    EXPECT_EQ(inputs::derive(reused, "a label", text), one_shot("a label", text)) << text;
    EXPECT_EQ(inputs::derive(reused, "another label", text + text), one_shot("another label", text + text)) << text;
  }
  inputs::DerivationKey copy = reused;
  for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
    EXPECT_EQ(inputs::derive(copy, "a label", *text), one_shot("a label", *text)) << *text;
    EXPECT_EQ(inputs::derive(reused, "", *text), one_shot("", *text)) << *text;
  }
  inputs::AnswerPattern t = std::get<inputs::AnswerPattern>(inputs::parse_pattern(base));
  for (const std::string& name : texts) {
    inputs::DerivationKey fresh(key);
    EXPECT_EQ(inputs::answer_for(t, reused, name), inputs::answer_for(t, fresh, name)) << name;
    EXPECT_EQ(inputs::seed_for(copy, name), inputs::seed_for(fresh, name)) << name;
  }
}

// Every symbol of an alphabet equally often: a plain byte % 63 would make
// the first four symbols a quarter more frequent than the rest.
TEST(Derivation, MapsOntoTheAlphabetsWithoutBias) {
  inputs::AnswerPattern t = std::get<inputs::AnswerPattern>(inputs::parse_pattern(base));
  inputs::DerivationKey key(std::string(32, 'k'));
  std::map<char, std::size_t> body, tail;
  std::size_t body_draws = 0, tail_draws = 0;
  for (const std::string& name : names(4000)) {
    std::string answer = inputs::answer_for(t, key, name);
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
  check(body, inputs::body_alphabet, body_draws);
  check(tail, inputs::tail_alphabet, tail_draws);
}

class Keys : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes, mode_t mode) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
    return path;
  }
  support::ScratchFolder dir;
};

TEST_F(Keys, NewKeyIsThirtyTwoPrivateBytesAndNeverOverwritten) {
  std::string path = (dir / "key").string(), second = (dir / "second").string();
  ASSERT_TRUE(inputs::write_new_key(path).ok());
  ASSERT_TRUE(inputs::write_new_key(second).ok());
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  auto key = inputs::read_key(path);
  ASSERT_EQ(key.index(), 0u) << key.error().message;
  EXPECT_NE(std::get<0>(key), std::get<0>(inputs::read_key(second)));
  EXPECT_EQ(inputs::write_new_key(path).error().message, path + ": exists; a key is never overwritten");
  EXPECT_EQ(std::get<0>(inputs::read_key(path)), std::get<0>(key));
}

// A key that cannot be written in full leaves no file, so that the next
// new-key is not refused for one: under a file-size limit of 0, in a process
// of its own that ignores SIGXFSZ as the tools do.
TEST_F(Keys, AFailedNewKeyLeavesNoFile) {
  const std::string path = (dir / "key").string();
  std::string said = support::said_in_a_child([&]() -> std::string {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    auto written = inputs::write_new_key(path);
    return written.ok() ? "(written)" : written.error().message;
  });
  EXPECT_EQ(said, path + ": File too large");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(inputs::write_new_key(path).ok());
}

// A new key goes nowhere but a new file at its path: not through a link,
// even one to a file not there yet, and not into a folder that is missing.
TEST_F(Keys, NewKeyRefusesEveryOtherPlace) {
  const std::string dangling = (dir / "link").string(), linked = (dir / "linked").string();
  fs::create_symlink(linked, dangling);
  const std::string unfoldered = (dir / "missing" / "key").string();
  const struct {
    std::string path, message;
  } cases[] = {
      {dangling, dangling + ": exists; a key is never overwritten"},
      {unfoldered, unfoldered + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto written = inputs::write_new_key(c.path);
    ASSERT_FALSE(written.ok()) << c.path;
    EXPECT_EQ(written.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(linked));
}

std::string bytes_counting_up(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 7 + 1));
  return bytes;
}

// A key is used whole, never cut: every byte of it changes the answers.
TEST_F(Keys, UsesTheWholeFile) {
  for (std::size_t size : {std::size_t{32}, std::size_t{129}, std::size_t{200}, inputs::largest_key_size}) {
    std::string bytes = bytes_counting_up(size);
    auto key = inputs::read_key(write("key" + std::to_string(size), bytes, 0600));
    ASSERT_EQ(key.index(), 0u) << key.error().message;
    EXPECT_EQ(std::get<0>(key), bytes) << size << " bytes";
  }
}

TEST_F(Keys, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {write("empty", "", 0600), "holds 0 bytes; a key is at least 32"},
      {write("short", std::string(31, 'k'), 0600), "holds 31 bytes; a key is at least 32"},
      {write("long", bytes_counting_up(inputs::largest_key_size + 1), 0600),
       "holds 4097 bytes; a key is at most 4096, and a longer one is not cut"},
      {write("huge", std::string(1 << 20, 'k'), 0600), "holds 1048576 bytes; a key is at most 4096"},
      {write("group", std::string(32, 'k'), 0640), "others can read it; chmod 600 it first"},
      {write("others", std::string(32, 'k'), 0604), "others can read it; chmod 600 it first"},
      {dir.string(), "a directory, not a file"},
      {"/dev/null", "a device, not a file"},
      // A regular file, private to this process, whose first bytes cannot be
      // read: address 0 is not mapped.
      {"/proc/self/mem", "Input/output error"},
  };
  for (const auto& [path, message] : cases) {
    auto key = inputs::read_key(path);
    ASSERT_EQ(key.index(), 1u) << path;
    EXPECT_NE(key.error().message.find(message), std::string::npos) << key.error().message;
    EXPECT_TRUE(key.error().message.starts_with("key " + path + ": "));
  }
}

// Opening a FIFO for reading waits for a writer unless asked not to; the key
// reader must refuse it at once.  Should it wait, this test lets it go by
// opening the writing end, and fails.
TEST_F(Keys, RefusesAFifoWithoutWaitingForAWriter) {
  std::string path = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return inputs::read_key(path); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "read_key waited for a writer on a FIFO";
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    pending.wait();
    if (writer >= 0) close(writer);
  }
  auto key = pending.get();
  ASSERT_EQ(key.index(), 1u);
  EXPECT_EQ(key.error().message, "key " + path + ": a FIFO, not a file");
}

}  // namespace
