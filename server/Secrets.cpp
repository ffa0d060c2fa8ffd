#include "Secrets.h"

#include <sodium.h>

namespace {

std::string ToHex(const unsigned char* bytes, size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// Interactive limits: about 64 MiB and a fraction of a second per login, the level libsodium
// recommends for online logins.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

}  // namespace

bool Secrets::Init() {
  return sodium_init() >= 0;
}

std::optional<std::string> Secrets::HashPassword(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(hash);
}

bool Secrets::VerifyPassword(const std::string& password, const std::string* stored_hash) {
  // Made once, from a random password nobody knows, so an unknown name costs a full verify too.
  static const std::string dummy = [] {
    auto hash = HashPassword(NewToken());
    return hash ? *hash : std::string();
  }();
  const std::string& hash = stored_hash ? *stored_hash : dummy;
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  return stored_hash != nullptr && match;
}

std::string Secrets::NewToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return ToHex(bytes, sizeof bytes);
}

std::string Secrets::HashToken(const std::string& token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return ToHex(digest, sizeof digest);
}

bool Secrets::SameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

int32_t Secrets::NewSessionId() {
  return static_cast<int32_t>(randombytes_uniform(0x7fffffffU)) + 1;
}
