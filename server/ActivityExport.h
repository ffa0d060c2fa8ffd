// The export of a session or a tree: one line per process and file it touched (a process that
// touched none has one line with an empty path), as JSON Lines or as CSV with a header line
// (RFC 4180: fields quoted where needed, CRLF line ends).
//
// Pure functions of their rows; any thread.
#pragma once

#include <string>
#include <vector>

#include "Store.h"

class ActivityExport {
 public:
  static std::string JsonLines(const std::vector<ExportRow>& rows);
  static std::string Csv(const std::vector<ExportRow>& rows);
};
