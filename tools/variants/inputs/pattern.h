// The answer pattern of a per-team build, its per-team positions, and each
// team's answer drawn under it from the key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "program/result.h"
#include "variants/inputs/key.h"

namespace variants::inputs {

struct AnswerPattern {
  std::string text;  // 42 bytes, '?' at the per-team positions
  std::vector<std::size_t> body_positions, tail_positions;
  double bits() const;
};

inline constexpr double minimum_pattern_bits = 48;

program::Result<AnswerPattern> parse_pattern(std::string_view text);

// A team's answer: the pattern with each per-team position drawn from a
// stream of HMAC-SHA256 under the key of the team's name, mapped onto the
// position's alphabet without bias.
std::string answer_for(const AnswerPattern& answer_pattern, DerivationKey& key, std::string_view name);

// The body alphabet of a per-team position: 0-9 A-Z a-z _.
inline constexpr std::string_view body_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
inline constexpr std::string_view tail_alphabet = "0123456789";

}  // namespace variants::inputs
