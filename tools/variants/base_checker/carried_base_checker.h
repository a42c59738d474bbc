// The base checker carried inside variants: the stripped checker built
// with this build's toolchain and flags for a fixed placeholder answer, never
// the configured one, so handing variants to a platform gives no real answer
// away.  Assembled in by carried_base_checker.S.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

extern "C" const unsigned char carried_base_checker[];
extern "C" const std::size_t carried_base_checker_size;

namespace variants::base_checker {

inline std::span<const unsigned char> carried_bytes() { return {carried_base_checker, carried_base_checker_size}; }

}  // namespace variants::base_checker

// The stretches of its archive every stamped checker shares, compressed at
// build time (package::ArchiveMaker::carried_stretches()).
extern "C" const unsigned char carried_base_checker_stretches[];
extern "C" const std::size_t carried_base_checker_stretches_size;

namespace variants::base_checker {

inline std::span<const unsigned char> carried_stretches_bytes() {
  return {carried_base_checker_stretches, carried_base_checker_stretches_size};
}

}  // namespace variants::base_checker

// Its SHA-256, 64 hex digits, taken at build time from the bytes carried
// (the name of its prepared files: prepared.h).
extern "C" const char carried_base_checker_sha256[64];

namespace variants::base_checker {

inline std::string_view carried_sha256() { return {carried_base_checker_sha256, 64}; }

}  // namespace variants::base_checker
