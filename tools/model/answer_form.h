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

// Done when the answer fits the form; otherwise why not, naming the first
// position at fault.
inline program::Result<program::Done> check_answer_form(std::string_view answer) {
  if (answer.size() != answer_size)
    return program::Error{"is " + std::to_string(answer.size()) + " bytes long; an answer is exactly " +
                          std::to_string(answer_size) + " bytes"};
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
