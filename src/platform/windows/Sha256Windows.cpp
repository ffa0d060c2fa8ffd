/*
 * Hashes a byte string with the Windows CNG provider and returns the SHA-256 digest as 64
 * lowercase hex digits.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <memory>

#include "platform/Sha256.h"

namespace platform {

namespace {

struct AlgorithmCloser {
  void operator()(void* handle) const { ::BCryptCloseAlgorithmProvider(handle, 0); }
};
using AlgorithmHandle = std::unique_ptr<void, AlgorithmCloser>;

}  // namespace

std::string Sha256Hex(std::string_view data) {
  BCRYPT_ALG_HANDLE opened = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    // An empty result means failure; even empty input has a digest of 64 digits.
    return std::string();
  }
  // From here on, each return closes the provider.
  AlgorithmHandle algorithm(opened);
  unsigned char digest[32];
  // One call hashes everything; the cast only satisfies the non-const parameter.
  const NTSTATUS status = ::BCryptHash(algorithm.get(), nullptr, 0,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                       static_cast<ULONG>(data.size()), digest, sizeof(digest));
  if (!BCRYPT_SUCCESS(status)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof(digest));
  for (unsigned char byte : digest) {
    // High half first: 0xa7 becomes "a7".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

}  // namespace platform
