/*
 * Hashes the bytes with OpenSSL's one-shot digest call and spells the result as prefixed hex,
 * throwing if OpenSSL reports failure.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace regops {

std::string sha256_digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("Cannot compute a sha256 digest (OpenSSL)");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: 0xA7 becomes "a7".
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 15];
  }
  return out;
}

}  // namespace regops
