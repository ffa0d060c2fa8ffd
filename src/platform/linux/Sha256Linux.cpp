/*
 * Hashes bytes with OpenSSL's one-shot SHA-256 and returns 64 lowercase hex digits; an empty
 * result means the digest call failed.
 */
#include <openssl/evp.h>

#include "platform/Sha256.h"

namespace platform {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xa7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace platform
