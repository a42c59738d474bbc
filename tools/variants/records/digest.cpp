#include "variants/records/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "model/hex.h"

namespace variants::records {

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return sha256_hex({&bytes, 1}); }

std::string sha256_hex(std::span<const std::span<const std::uint8_t>> pieces) {
  // Fetched once: a fetch on every digest costs more than a small file's hashing.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool hashed = sha256 && context && EVP_DigestInit_ex(context.get(), sha256, nullptr) == 1;
  for (std::span<const std::uint8_t> piece : pieces)
    hashed = hashed && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
  hashed = hashed && EVP_DigestFinal_ex(context.get(), digest, &size) == 1;
  return model::hex::of_bytes({digest, hashed ? size : 0});
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace variants::records
