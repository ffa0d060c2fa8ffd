// UTF-8 text to a standard handle of the Windows platform layer.
#pragma once

#include <windows.h>

#include <cstddef>

namespace platform {

// Writes `size` bytes of UTF-8 to `handle`: as UTF-16 through WriteConsoleW when the handle is a
// console (whatever its code page), else the bytes as they are through WriteFile (no CR is added).
// False when the write failed. One call per text, so lines of concurrent writers never interleave.
bool WriteUtf8ToHandle(HANDLE handle, const char* data, size_t size);

}  // namespace platform
