// Password hashes, session tokens and session ids (libsodium).
//
// Passwords are kept only as argon2id strings (crypto_pwhash_str); tokens only as the hex SHA-256
// of the token, compared in constant time. Init() must have succeeded before any other call; after
// that every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Secrets {
 public:
  // Initialises libsodium. False when it cannot (no entropy source).
  static bool Init();

  // The argon2id hash string of a password; nullopt when the hash cannot be computed (out of
  // memory).
  static std::optional<std::string> HashPassword(const std::string& password);
  // Whether the password matches the stored hash. Without a hash (unknown user) a dummy hash is
  // checked so the answer takes as long as for a known user.
  static bool VerifyPassword(const std::string& password, const std::string* stored_hash);

  // A new token: 32 random bytes as 64 lower-case hex digits.
  static std::string NewToken();
  // The form tokens are stored and looked up in: hex SHA-256 of the token text.
  static std::string HashToken(const std::string& token);
  // Constant-time equality of two token hashes.
  static bool SameHash(const std::string& a, const std::string& b);

  // A new session id: uniformly random in 1..2^31-1.
  static int32_t NewSessionId();
};
