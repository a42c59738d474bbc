// How a rule seed follows from a digest, one way for every tool that derives
// one: a team's seed under the key (variants build) and the seed of an answer
// stamped without one (variants stamp).  The digests differ (HMAC-SHA256,
// SHA-256); the message they are taken of and the seed read from them do not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace model {

// The message a derivation digests: its label, a NUL, then what it derives
// from.  Each derivation has a label of its own, so two never share a
// message, and the NUL keeps a label from running into the text.
inline std::string labelled_message(std::string_view label, std::string_view text) {
  std::string message(label);
  message.push_back('\0');
  message.append(text);
  return message;
}

// The bytes of a digest a seed is read from.
inline constexpr std::size_t seed_digest_bytes = 8;

// The seed a digest gives: its first eight bytes, the first the least
// significant.  `digest` holds at least seed_digest_bytes.
inline std::uint64_t seed_of_digest(std::span<const std::uint8_t> digest) {
  std::uint64_t seed = 0;
  for (std::size_t i = seed_digest_bytes; i-- > 0;) seed = (seed << 8) | digest[i];
  return seed;
}

}  // namespace model
