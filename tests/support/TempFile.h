// A file of its own in the temporary folder, removed when the object goes. ctest runs the cases of
// one program as parallel processes, so a fixed name would let one case read or remove the file of
// another; mkstemp gives every object its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

class TempFile {
 public:
  // Creates the file, named after `stem`, holding `content`.
  explicit TempFile(const std::string& stem, const std::string& content = "") {
    std::string templ = testing::TempDir() + "/" + stem + ".XXXXXX";
    int fd = ::mkstemp(templ.data());
    EXPECT_GE(fd, 0) << "mkstemp " << templ;
    if (fd >= 0) ::close(fd);
    path_ = templ;
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
