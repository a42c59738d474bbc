// The key of a per-team build: the key file, a new key, and what is derived
// under it.  Bytes of a key are wiped wherever they are let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "program/result.h"

namespace variants::inputs {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t largest_key_size = 4096;

// Reads a key file whole: 32 to 4096 bytes, a regular file readable by its
// owner alone.  A longer file is refused rather than cut, and a FIFO or a
// device is refused without waiting on it (program::InputFile).
program::Result<std::string> read_key(const std::string& path);

// Writes a new key from the kernel's random source, mode 0600; never over
// an existing file.
program::Result<program::Done> write_new_key(const std::string& path);

// HMAC-SHA256 under the key of a label, a NUL and `text`
// (model::labelled_message).  Each derivation under the key has a label of
// its own, so that two never share an HMAC input.
std::string derive(std::string_view key, std::string_view label, std::string_view text);

// A team's rule seed: the seed (model::seed_of_digest) of the HMAC of the
// team's name under a label of its own.
std::uint64_t seed_for(std::string_view key, std::string_view name);

}  // namespace variants::inputs
