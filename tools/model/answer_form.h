// The form every answer must have: four lower-case letters and "{", 32 body
// bytes of printable ASCII other than space, four digits and "}".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "model/answer_layout.h"
#include "program/result.h"

namespace model {

inline std::string describe_byte(unsigned char c) {
  char text[32];
  if (c > 0x20 && c < 0x7f)
    std::snprintf(text, sizeof text, "'%c' (0x%02x)", c, c);
  else
    std::snprintf(text, sizeof text, "byte 0x%02x", c);
  return text;
}

// For an answer of the wrong length whose lead and tail can be told: which
// parts are off, e.g. "the body is 31 bytes; it must be 32"; empty when they
// cannot be told.  The lead is the letters before the first '{' when only
// letters come before it; the tail the digits before the last byte, '}'.
// The body may end in digits: with more than four before the '}', where
// the body ends and the tail begins cannot be told, and the two are named
// together.  Only counts are named, never the answer's bytes.
inline std::string answer_length_fault(std::string_view answer) {
  auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t letters = 0;
  while (letters < answer.size() && is_letter(answer[letters])) ++letters;
  if (letters == 0 || letters == answer.size() || answer[letters] != '{') return {};
  const std::size_t lead = letters + 1;
  if (answer.size() <= lead || answer.back() != '}') return {};
  std::size_t digits = 0;
  while (answer.size() - 1 - digits > lead && is_digit(answer[answer.size() - 2 - digits])) ++digits;
  if (digits == 0) return {};
  const std::size_t lead_letters = lead_size - 1, tail_digits = tail_size - 1;
  const std::size_t between = answer.size() - lead - 1;  // the body and the tail's digits
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : "; and ") + part; };
  if (letters != lead_letters)
    add("the lead has " + std::to_string(letters) + " letters before '{'; it must have " +
        std::to_string(lead_letters));
  if (digits < tail_digits) {
    add("the tail has " + std::to_string(digits) + " digits before '}'; it must have " + std::to_string(tail_digits));
    if (between - digits != body_size)
      add("the body is " + std::to_string(between - digits) + " bytes; it must be " + std::to_string(body_size));
  } else if (between != body_size + tail_digits) {
    if (digits == tail_digits)
      add("the body is " + std::to_string(between - digits) + " bytes; it must be " + std::to_string(body_size));
    else
      add("the body and the tail's digits are " + std::to_string(between) + " bytes; they must be " +
          std::to_string(body_size + tail_digits));
  }
  return parts;
}

// Done when the answer fits the form; otherwise why not, naming the first
// position at fault, or for a wrong length the parts that are off.
inline program::Result<program::Done> check_answer_form(std::string_view answer) {
  if (answer.size() != answer_size) {
    std::string message = "is " + std::to_string(answer.size()) + " bytes long; an answer is exactly " +
                          std::to_string(answer_size) + " bytes";
    if (std::string parts = answer_length_fault(answer); !parts.empty()) message += " (" + parts + ")";
    return program::Error{message};
  }
  for (std::size_t i = 0; i < answer_size; ++i) {
    unsigned char c = static_cast<unsigned char>(answer[i]);
    const char* expected = nullptr;
    if (i < lead_size - 1) {
      if (!(c >= 'a' && c <= 'z')) expected = "a lower-case ASCII letter";
    } else if (i == lead_size - 1) {
      if (c != '{') expected = "'{'";
    } else if (i < tail_offset) {
      if (!is_body_byte(c)) expected = "printable ASCII other than space";
    } else if (i < answer_size - 1) {
      if (!(c >= '0' && c <= '9')) expected = "an ASCII digit";
    } else if (c != '}') {
      expected = "'}'";
    }
    if (expected)
      return program::Error{"position " + std::to_string(i) + " holds " + describe_byte(c) + ", expected " + expected};
  }
  return program::Done{};
}

}  // namespace model
