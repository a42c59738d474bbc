// The SHA-256 of a file's bytes as the records hold it, for the batch that
// writes them and for trace that looks a file up in them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace variants::records {

// 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The same of the pieces one after another, in one pass.
std::string sha256_hex(std::span<const std::span<const std::uint8_t>> pieces);
// Whether `text` is such a digest: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace variants::records
