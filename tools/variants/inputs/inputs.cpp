#include "inputs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "answer_form.h"
#include "answer_layout.h"
#include "files.h"

namespace variants {

using program::Error;
using program::Result;
namespace {

// The length of the UTF-8 sequence at text[i] and its code point, or 0 when
// it is not well formed (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  static constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  code_point = lead & lead_bits[length];
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < smallest[length] || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff))
    return 0;
  return length;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  std::string out(reinterpret_cast<const char*>(digest), size);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

// The inputs of the two derivations differ in their label, so an answer
// stream and a seed never share an HMAC input.
constexpr std::string_view answer_label = "unwound-verdict team answer";
constexpr std::string_view seed_label = "unwound-verdict team rule seed";

// An endless stream of HMAC bytes for one team's answer, block by block.
class AnswerStream {
 public:
  AnswerStream(std::string_view key, std::string_view name) : key_(key), name_(name) {}
  unsigned char next() {
    if (used_ == block_.size()) {
      std::string message(answer_label);
      message.push_back('\0');
      for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>(counter_ >> shift));
      message.append(name_);
      block_ = hmac_sha256(key_, message);
      ++counter_;
      used_ = 0;
    }
    return static_cast<unsigned char>(block_[used_++]);
  }
  ~AnswerStream() { OPENSSL_cleanse(block_.data(), block_.size()); }

 private:
  std::string_view key_, name_;
  std::string block_;
  std::size_t used_ = 0;
  std::uint32_t counter_ = 0;
};

// A symbol of the alphabet, uniform: bytes at or past the largest multiple of
// its size are drawn again.
char draw(AnswerStream& stream, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();
  for (;;) {
    unsigned char byte = stream.next();
    if (byte < limit) return alphabet[byte % alphabet.size()];
  }
}

}  // namespace

std::string folder_for(std::string_view name, std::size_t line) {
  constexpr std::size_t longest_slug = 40;
  std::string slug;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool kept = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z');
    if (kept) {
      if (slug.size() == longest_slug) break;
      slug.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return std::to_string(line) + "-" + (slug.empty() ? "team" : slug);
}

std::string team_name_form(std::string_view name) {
  std::string terminated(name);  // utf8proc reads up to a NUL
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> folded(
      utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(terminated.c_str())), &std::free);
  // On valid UTF-8 utf8proc fails only for want of memory.
  if (!folded) throw std::bad_alloc();
  std::string_view text(reinterpret_cast<const char*>(folded.get()));
  std::string form;
  bool space_pending = false;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                               static_cast<utf8proc_ssize_t>(text.size() - i), &code_point);
    if (length <= 0) throw std::logic_error("utf8proc folded a team name into invalid UTF-8");
    utf8proc_category_t category = utf8proc_category(code_point);
    if (category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP) {
      space_pending = true;
    } else {
      if (space_pending && !form.empty()) form.push_back(' ');
      space_pending = false;
      form.append(text.substr(i, static_cast<std::size_t>(length)));
    }
    i += static_cast<std::size_t>(length);
  }
  return form;
}

Result<std::vector<Team>> parse_teams(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte-order mark; it is
  // no part of the first team's name.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  std::vector<Team> teams;
  std::map<std::string, std::size_t, std::less<>> seen;  // name's form -> its line
  std::size_t line = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    start = end + 1;
    ++line;
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);  // CRLF line ends
    if (name.find_first_not_of(' ') == std::string_view::npos) continue;
    std::string where = "line " + std::to_string(line) + ": ";
    for (std::size_t i = 0; i < name.size();) {
      char32_t code_point = 0;
      std::size_t length = utf8_sequence(name, i, code_point);
      if (length == 0) return Error{where + "not valid UTF-8 at byte " + std::to_string(i + 1)};
      if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code_point));
        return Error{where + "holds the control character " + hex};
      }
      i += length;
    }
    std::string form = team_name_form(name);
    if (form.empty()) return Error{where + "reads as a blank name: it holds only white space and invisible characters"};
    auto [previous, inserted] = seen.emplace(std::move(form), line);
    if (!inserted) return Error{where + "the same team as line " + std::to_string(previous->second)};
    teams.push_back({std::string(name), line, folder_for(name, line)});
  }
  if (teams.empty()) return Error{std::string("the teams file names no team")};
  return teams;
}

double AnswerPattern::bits() const {
  return body_positions.size() * std::log2(double(body_alphabet.size())) +
         tail_positions.size() * std::log2(double(tail_alphabet.size()));
}

Result<AnswerPattern> parse_pattern(std::string_view text) {
  AnswerPattern result{std::string(text), {}, {}};
  std::string filled(text);
  for (std::size_t i = 0; i < filled.size() && i < verdict::answer_size; ++i) {
    if (filled[i] != '?') continue;
    if (i < verdict::body_offset)
      return Error{"PATTERN position " + std::to_string(i) +
             " holds '?': the lead is the event's prefix and has no per-team positions"};
    if (i < verdict::tail_offset) {
      result.body_positions.push_back(i);
    } else if (i + 1 < verdict::answer_size) {
      result.tail_positions.push_back(i);
    } else {
      return Error{"PATTERN position " + std::to_string(i) + " holds '?', expected '}'"};
    }
    filled[i] = '0';
  }
  if (auto form = verdict::check_answer_form(filled); !form) return Error{"PATTERN " + form.error().message};
  if (result.bits() < minimum_pattern_bits) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%.1f", result.bits());
    return Error{"PATTERN has " + std::to_string(result.body_positions.size() + result.tail_positions.size()) +
           " per-team positions, " + bits + " bits; at least 48 are needed (9 '?' in the body give 53)"};
  }
  return result;
}

Result<std::string> read_key(const std::string& path) {
  auto refuse = [&](const std::string& why) { return Error{"key " + path + ": " + why}; };
  auto file = program::InputFile::open(path);
  if (!file) return Error{"key " + file.error().message};
  if (file->status().st_mode & (S_IRWXG | S_IRWXO)) return refuse("others can read it; chmod 600 it first");
  // A longer file is refused rather than cut: said by its size before a
  // byte of it is read.
  auto size = static_cast<std::uintmax_t>(file->status().st_size);
  if (size > largest_key_size)
    return refuse("holds " + std::to_string(size) + " bytes; a key is at most " + std::to_string(largest_key_size) +
                  ", and a longer one is not cut");
  auto key = file->read_all(largest_key_size);
  if (!key) return Error{"key " + key.error().message};
  if (key->size() < key_size) {
    std::size_t got = key->size();
    OPENSSL_cleanse(key->data(), key->size());
    return refuse("holds " + std::to_string(got) + " bytes; a key is at least " + std::to_string(key_size) +
                  " (make one with variants new-key)");
  }
  return key;
}

Result<program::Done> write_new_key(const std::string& path) {
  unsigned char key[key_size];
  if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key))
    return Error{std::string("the kernel's random source: ") + std::strerror(errno)};
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof key);
    return Error{path + ": " + (errno == EEXIST ? std::string("exists; a key is never overwritten") : std::strerror(errno))};
  }
  auto written = program::write_all(fd, {key, sizeof key});
  OPENSSL_cleanse(key, sizeof key);
  std::string why = written ? "" : written.error().message;
  if (why.empty() && fsync(fd) != 0) why = std::strerror(errno);
  if (close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) {
    unlink(path.c_str());
    return Error{path + ": " + why};
  }
  return program::Done{};
}

std::string answer_for(const AnswerPattern& answer_pattern, std::string_view key, std::string_view name) {
  AnswerStream stream(key, name);
  std::string answer = answer_pattern.text;
  for (std::size_t position : answer_pattern.body_positions) answer[position] = draw(stream, body_alphabet);
  for (std::size_t position : answer_pattern.tail_positions) answer[position] = draw(stream, tail_alphabet);
  return answer;
}

std::uint64_t seed_for(std::string_view key, std::string_view name) {
  std::string message(seed_label);
  message.push_back('\0');
  message.append(name);
  std::string digest = hmac_sha256(key, message);
  std::uint64_t seed = 0;
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | static_cast<unsigned char>(digest[i]);
  OPENSSL_cleanse(digest.data(), digest.size());
  return seed;
}

}  // namespace variants
