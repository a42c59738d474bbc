// Lower-case hexadecimal, written one way by every tool: the constants in
// the generated rule and in explanations, and the digests in manifests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace model::hex {

// The last `count` hex digits of value, the most significant first.
inline std::string digits(std::uint64_t value, unsigned count) {
  static constexpr char symbols[] = "0123456789abcdef";
  std::string out(count, '0');
  for (unsigned i = 0; i < count; ++i) out[count - 1 - i] = symbols[(value >> (4 * i)) & 0xf];
  return out;
}

// Two digits a byte, in order.
inline std::string of_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) out += digits(byte, 2);
  return out;
}

}  // namespace model::hex
