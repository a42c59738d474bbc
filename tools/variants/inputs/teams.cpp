#include "variants/inputs/teams.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

namespace variants::inputs {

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
  if (code_point < smallest[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
    return 0;
  return length;
}

bool printable_ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The form of a name of printable ASCII alone: NFKC leaves each such
// character as it is, case folding lowers A-Z alone, none is
// default-ignorable, and the space is its only white space.  What utf8proc
// gives, without its cost, for the names platforms make (ctfd:c3:t7).
std::string printable_ascii_form(std::string_view name) {
  std::string form(name.size(), '\0');
  std::size_t size = 0;
  bool space_pending = false;
  for (char c : name) {
    if (c == ' ') {
      space_pending = true;
      continue;
    }
    if (space_pending && size != 0) form[size++] = ' ';
    space_pending = false;
    form[size++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  form.resize(size);
  return form;
}

// Editors on some systems start a UTF-8 file with a byte-order mark; it is
// no part of the first team's name.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A name that is not blank, checked: valid UTF-8 without control
// characters, and not blank once folded.  Its form, or why not.
Result<std::string> checked_form(std::string_view name) {
  const bool printable = printable_ascii(name);
  for (std::size_t i = 0; !printable && i < name.size();) {
    char32_t code_point = 0;
    std::size_t length = utf8_sequence(name, i, code_point);
    if (length == 0) return Error{"not valid UTF-8 at byte " + std::to_string(i + 1)};
    if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code_point));
      return Error{std::string("holds the control character ") + hex};
    }
    i += length;
  }
  std::string form = printable ? printable_ascii_form(name) : team_name_form(name);
  if (form.empty()) return Error{"reads as a blank name: it holds only white space and invisible characters"};
  return form;
}

}  // namespace

std::string folder_for(std::string_view name, std::size_t line) {
  constexpr std::size_t longest_slug = 40;
  // Each byte of the name adds at most one to the slug.
  std::string slug(name.size(), '\0');
  std::size_t size = 0;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool kept = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z');
    if (kept) {
      if (size == longest_slug) break;
      slug[size++] = static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    } else if (size != 0 && slug[size - 1] != '-') {
      slug[size++] = '-';
    }
  }
  while (size != 0 && slug[size - 1] == '-') --size;
  slug.resize(size);
  return std::to_string(line) + "-" + (slug.empty() ? "team" : slug);
}

std::string team_name_form(std::string_view name) {
  if (printable_ascii(name)) return printable_ascii_form(name);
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
    auto form = checked_form(name);
    if (!form) return Error{where + form.error().message};
    auto [previous, inserted] = seen.emplace(*std::move(form), line);
    if (!inserted) return Error{where + "the same team as line " + std::to_string(previous->second)};
    teams.push_back({std::string(name), line, folder_for(name, line)});
  }
  if (teams.empty()) return Error{std::string("the teams file names no team")};
  return teams;
}

Result<Identity> parse_identity(std::string_view text, std::size_t line) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return Error{"must be one line"};
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  if (text.find_first_not_of(" \t") == std::string_view::npos) return Error{"is empty: name the team"};
  auto form = checked_form(text);
  if (!form) return form.error();
  return Identity{{std::string(text), line, folder_for(text, line)}, *std::move(form)};
}

}  // namespace variants::inputs
