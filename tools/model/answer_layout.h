// Where the parts of an answer lie: the lead, the body and its four words,
// the tail, and which bytes the body may hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace model {

// Answer layout: a 5-byte lead, a 32-byte body of four little-endian words,
// a 5-byte tail.
inline constexpr std::size_t answer_size = 42;
inline constexpr std::size_t lead_offset = 0;
inline constexpr std::size_t lead_size = 5;
inline constexpr std::size_t body_offset = 5;
inline constexpr std::size_t body_size = 32;
inline constexpr std::size_t tail_offset = 37;
inline constexpr std::size_t tail_size = 5;
inline constexpr std::size_t word_count = 4;

// W1..W4 as words[0..3].
using Words = std::array<std::uint64_t, word_count>;

constexpr std::size_t word_position(std::size_t word) { return body_offset + 8 * word; }

inline Words words_of(std::string_view body) {
  Words words{};
  for (std::size_t w = 0; w < word_count; ++w) std::memcpy(&words[w], body.data() + 8 * w, 8);
  return words;
}

inline std::string body_of(const Words& words) {
  std::string body(body_size, '\0');
  for (std::size_t w = 0; w < word_count; ++w) std::memcpy(body.data() + 8 * w, &words[w], 8);
  return body;
}

// Printable ASCII other than space: what the body may hold.
constexpr bool is_body_byte(unsigned char c) { return c > 0x20 && c < 0x7f; }

inline bool all_body_bytes(std::uint64_t word) {
  for (int i = 0; i < 8; ++i)
    if (!is_body_byte(static_cast<unsigned char>(word >> (8 * i)))) return false;
  return true;
}

}  // namespace model
