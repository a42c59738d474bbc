#include "digest.h"

#include <openssl/evp.h>

#include "hex.h"

namespace variants {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex::of_bytes({digest, size});
}

}  // namespace variants
