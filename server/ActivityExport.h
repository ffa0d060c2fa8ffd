// The export of a session or a tree: one line per process and file it touched (a process that
// touched none has one line with an empty path), as JSON Lines or as CSV with a header line
// (RFC 4180: fields quoted where needed, CRLF line ends). A CSV text cell that a spreadsheet would
// take for a formula (one starting with = + - @, a tab or CR) is written quoted with a leading
// apostrophe; JSON Lines carry every text as it is. Made a line at a time, so an export of any
// size is written out as its rows are read.
//
// Pure functions of their rows; any thread.
#pragma once

#include <string>

#include "Store.h"

class ActivityExport {
 public:
  // Appends the row's JSON object (keys in byte order) and a line feed.
  static void AppendJsonLine(const ExportRow& row, std::string* out);
  // The CSV header line, with its CRLF.
  static std::string CsvHeader();
  // Appends the row's CSV line, with its CRLF.
  static void AppendCsvLine(const ExportRow& row, std::string* out);
};
