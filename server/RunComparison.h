// What differs between two runs: the programs that ran in one and not the other, the files one
// touched and the other did not, and the files both touched whose readers or writers differ.
//
// A plain value built from two RunContents; every list is sorted (byte order) and free of
// duplicates. No thread rules beyond those of a value.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Store.h"

class RunComparison {
 public:
  // Who touched one file in one run: the programs that read it and those that wrote it.
  struct Use {
    std::set<std::string> readers;
    std::set<std::string> writers;
  };
  struct File {
    std::string path;
    Use a;  // empty in files_only_b
    Use b;  // empty in files_only_a
  };

  RunComparison(const RunContents& a, const RunContents& b);

  std::vector<std::string> programs_only_a;
  std::vector<std::string> programs_only_b;
  std::vector<File> files_only_a;
  std::vector<File> files_only_b;
  std::vector<File> files_changed;  // in both runs, with other readers or other writers
};
