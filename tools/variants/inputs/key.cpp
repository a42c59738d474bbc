#include "variants/inputs/key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "model/rule_seed.h"
#include "program/files.h"

namespace variants::inputs {

using program::Error;
using program::Result;

Result<std::string> read_key(const std::string& path) {
  auto refuse = [&](const std::string& why) { return Error{"key " + path + ": " + why}; };
  auto file = program::InputFile::open(path);
  if (!file) return Error{"key " + file.error().message};
  if (file->status().st_mode & (S_IRWXG | S_IRWXO)) return refuse("others can read it; chmod 600 it first");
  // A longer file is refused rather than cut: said by its size before a
  // byte of it is read.
  auto size = static_cast<std::uintmax_t>(file->status().st_size);
  if (size > largest_key_size)
    return refuse("holds " + std::to_string(size) + " bytes; a key is at most " + std::to_string(largest_key_size) +
                  ", and a longer one is not cut");
  auto key = file->read_all(largest_key_size);
  if (!key) return Error{"key " + key.error().message};
  if (key->size() < key_size) {
    std::size_t got = key->size();
    OPENSSL_cleanse(key->data(), key->size());
    return refuse("holds " + std::to_string(got) + " bytes; a key is at least " + std::to_string(key_size) +
                  " (make one with variants new-key)");
  }
  return key;
}

Result<program::Done> write_new_key(const std::string& path) {
  // Said in a key's own words before a byte is drawn; a file that comes
  // meanwhile is still never overwritten (write_new_file creates, never opens).
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) return Error{path + ": exists; a key is never overwritten"};
  unsigned char key[key_size];
  if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key))
    return Error{std::string("the kernel's random source: ") + std::strerror(errno)};
  // Flushed: a key lost in a crash after its teams' files were handed out
  // could not make them again.
  auto written = program::write_new_file(path, {key, sizeof key}, 0600, program::Flush::to_disk);
  OPENSSL_cleanse(key, sizeof key);
  return written;
}

namespace {

// An allocation OpenSSL could not make is the one way these fail: the
// digest is built in.
EVP_MAC_CTX* made(EVP_MAC_CTX* context) {
  if (!context) throw std::bad_alloc();
  return context;
}

}  // namespace

DerivationKey::DerivationKey(std::string_view key) : keyed_(nullptr), work_(nullptr) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!hmac) throw std::bad_alloc();
  keyed_ = made(EVP_MAC_CTX_new(hmac));
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
  if (!EVP_MAC_init(keyed_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), parameters)) {
    EVP_MAC_CTX_free(keyed_);
    throw std::bad_alloc();
  }
  work_ = made(EVP_MAC_CTX_dup(keyed_));
}

DerivationKey::DerivationKey(const DerivationKey& other)
    : keyed_(made(EVP_MAC_CTX_dup(other.keyed_))), work_(made(EVP_MAC_CTX_dup(other.keyed_))) {}

DerivationKey::~DerivationKey() {
  EVP_MAC_CTX_free(work_);
  EVP_MAC_CTX_free(keyed_);
}

std::string derive(DerivationKey& key, std::string_view label, std::string_view text) {
  const std::string message = model::labelled_message(label, text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  // Without a key, init sets the context back to the keyed state it holds.
  if (!EVP_MAC_init(key.work_, nullptr, 0, nullptr) ||
      !EVP_MAC_update(key.work_, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ||
      !EVP_MAC_final(key.work_, digest, &size, sizeof digest))
    throw std::bad_alloc();
  ++key.derivations_;
  std::string out(reinterpret_cast<const char*>(digest), size);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

std::uint64_t seed_for(DerivationKey& key, std::string_view name) {
  static constexpr std::string_view seed_label = "unwound-verdict team rule seed";
  std::string digest = derive(key, seed_label, name);
  std::uint64_t seed = model::seed_of_digest({reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
  OPENSSL_cleanse(digest.data(), digest.size());
  return seed;
}

}  // namespace variants::inputs
