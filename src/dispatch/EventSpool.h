// The spool file: batches of records whose upload failed, kept on disk until the server takes
// them, across runs and restarts.
//
// Format, one line per failed batch: the record count in decimal, one blank, the batch's record
// texts joined by ", ", a line feed. A line that is not well formed (cut off by a crash, or a count
// not followed by that many complete JSON objects) would be refused by the server for ever; it is
// moved to a quarantine file beside the spool and never posted again.
//
// Thread: one thread only (a run's dispatcher thread); nothing here is locked. Failures are
// logged where they happen and reported by the results.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/EventPost.h"

// What one re-send of the spool did.
struct ResendSummary {
  int64_t resent = 0;   // records the server accepted
  int64_t refused = 0;  // records of lines the server refused for good, moved to quarantine
  std::optional<PostResult> last;  // the result of the last post; none when nothing was posted
};

class EventSpool {
 public:
  static constexpr char kDefaultPath[] = "file_log.txt";

  // `path`: the spool file; relative names are taken from the working directory.
  explicit EventSpool(std::string path = kDefaultPath);

  const std::string& path() const { return path_; }
  // The quarantine file: the spool's name with ".bad" before ".txt" ("file_log.bad.txt").
  const std::string& bad_path() const { return bad_path_; }

  // The most bytes the spool file may hold; 0 (the default): no limit. A service that cannot
  // reach its server for weeks would otherwise fill its disk.
  void set_size_limit(uint64_t bytes) { size_limit_ = bytes; }
  uint64_t size_limit() const { return size_limit_; }

  // Appends one line in a single write and makes it durable (fsync) before returning true. A torn
  // tail left by a crash is closed with a line feed first, so the new line stands on its own.
  // False, with a log line naming the error, when the file cannot be opened or written; the file
  // is then as it was.
  // With a size limit that the new line would pass, the oldest lines are dropped first until the
  // file and the new line take at most nine tenths of the limit (a line larger than that is
  // written alone); their records are logged and counted (TakeDroppedRecords).
  bool appendToFileLog(int32_t count, const std::string& records);
  // The records of lines dropped to keep the size limit since the last call; resets the count.
  int64_t TakeDroppedRecords();

  // Posts the spooled records again, one line a post, in file order: each line is the batch of
  // one failed upload and goes with that upload's Idempotency-Key. Records of no session (sid 0)
  // get the session id current now, when there is one (SessionStamp.h), and with it a new key; a
  // line so given a session that must wait is written back as it was sent. A line the server
  // refuses for good (PostOutcome::kRefused: the batch itself is bad) is moved to the quarantine
  // file with a log line naming the status, and the re-send goes on. When everything has been taken
  // the file is removed. When a post fails for now (any other answer: no answer, 5xx, 404, ...),
  // the call ends; if some lines were accepted or quarantined before, the file is replaced
  // atomically by the lines not yet taken, otherwise it is left untouched. No spool file: nothing
  // is done or logged.
  ResendSummary ProcessFileLog();

  // Moves a batch the server refused for good (`status`) to the quarantine file as a spool line
  // (count, blank, records), with a log line naming the status. False (logged) when the
  // quarantine file cannot be written: the batch is then lost.
  bool QuarantineRefused(int32_t count, const std::string& records, int32_t status);

  // True when `line` (without its line feed) is a count of at least 1, one blank, and exactly that
  // many JSON objects separated by commas. Fills `count` and `rest` (the text after the count,
  // starting with the blank) when given.
  static bool IsWellFormedLine(const std::string& line, int32_t* count, std::string* rest);

 private:
  bool Quarantine(const std::string& line);
  // Drops the oldest lines until `incoming` more bytes fit under the size limit.
  void TrimForLimit(uint64_t incoming);
  // Rewrites the spool as `lines` followed by what is left of `in` (the reader of the spool),
  // which is closed before the new file replaces the old: Windows refuses to replace a file that
  // is open.
  bool ReplaceWith(const std::vector<std::string>& lines, std::ifstream* in);

  std::string path_;
  std::string bad_path_;
  uint64_t size_limit_ = 0;
  int64_t dropped_records_ = 0;
};
