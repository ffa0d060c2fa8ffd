// SHA-256 of a byte text, from the system's own cryptography: libcrypto on Linux, CNG (bcrypt) on
// Windows. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The digest of `data` as 64 lower-case hex digits; empty when the library fails.
std::string Sha256Hex(std::string_view data);

}  // namespace platform
