// The key of a per-team build: the key file, a new key, and what is derived
// under it.  Bytes of a key are wiped wherever they are let go.
#pragma once

#include <openssl/types.h>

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

// The key made ready to derive under: HMAC-SHA256 keyed once (OpenSSL's
// EVP_MAC), and a working context taken from it that each derivation sets
// back to the keyed state, so that a derivation costs only its message,
// however many identities follow.  A context serves one thread; a copy is
// a context of its own.  OpenSSL wipes the key's bytes when it is let go.
class DerivationKey {
 public:
  explicit DerivationKey(std::string_view key);
  DerivationKey(const DerivationKey& other);
  DerivationKey& operator=(const DerivationKey&) = delete;
  ~DerivationKey();

  // How many derivations it has made: what a caller's work is counted in.
  std::size_t derivations() const { return derivations_; }

 private:
  friend std::string derive(DerivationKey& key, std::string_view label, std::string_view text);
  EVP_MAC_CTX* keyed_;  // holds the key, never updated
  EVP_MAC_CTX* work_;   // every derivation's
  std::size_t derivations_ = 0;
};

// HMAC-SHA256 under the key of a label, a NUL and `text`
// (model::labelled_message).  Each derivation under the key has a label of
// its own, so that two never share an HMAC input.
std::string derive(DerivationKey& key, std::string_view label, std::string_view text);

// A team's rule seed: the seed (model::seed_of_digest) of the HMAC of the
// team's name under a label of its own.
std::uint64_t seed_for(DerivationKey& key, std::string_view name);

}  // namespace variants::inputs
