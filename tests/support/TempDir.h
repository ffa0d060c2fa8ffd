// A new folder of its own under GoogleTest's temporary folder, for a test that needs a working
// directory: mkdtemp where it exists, else a random name that is not there yet. Returns its path,
// or an empty path (with a test failure) when none could be made. The caller removes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#endif

inline std::filesystem::path MakeTempDir(const std::string& stem) {
  const std::filesystem::path base = testing::TempDir();
#ifndef _WIN32
  std::string templ = (base / (stem + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) != nullptr) return templ;
#else
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = base / (stem + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
#endif
  ADD_FAILURE() << "cannot make a temporary folder under " << base;
  return {};
}
