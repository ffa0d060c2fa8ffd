#include "dispatch/EventSpool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/DebugLog.h"
#include "dispatch/SessionStamp.h"
#include "platform/DurableFile.h"
#include "session/SessionState.h"
#include "platform/FilePath.h"

namespace {

constexpr char kResendEnvelope[] = "{\"data\":[";

// A file descriptor closed by its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can surface here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string QuarantinePathFor(const std::string& path) {
  static const std::string kTxt = ".txt";
  if (path.size() > kTxt.size() &&
      path.compare(path.size() - kTxt.size(), kTxt.size(), kTxt) == 0) {
    return path.substr(0, path.size() - kTxt.size()) + ".bad.txt";
  }
  return path + ".bad.txt";
}

// Appends `text` to the file at `path` (created when absent) in one write, durable on return.
// A tail without a line feed (a write cut off by a crash) gets one first. On failure the file is
// cut back to its old length and errno describes the failure.
bool AppendDurably(const std::string& path, std::string text) {
  UniqueFd fd(platform::OpenForAppend(path));
  if (fd.get() < 0) return false;
  const int64_t size = platform::FileSize(fd.get());
  if (size < 0) return false;
  if (size > 0) {
    char last = '\n';
    if (platform::ReadByteAt(fd.get(), size - 1, &last) && last != '\n') {
      DebugLog(3, "[TRACKER] [ERROR] EventDispatcher::appendToFileLog - torn line closed file[%s]",
               path.c_str());
      text.insert(0, 1, '\n');
    }
  }
  // One write for the whole line: a crash leaves the line whole or cut at its end, never mixed.
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    const int saved = n < 0 ? errno : ENOSPC;
    if (!platform::TruncateFile(fd.get(), size)) {
      DebugLog(3, "[TRACKER] [ERROR] EventDispatcher::appendToFileLog - cannot cut back file[%s]",
               path.c_str());
    }
    errno = saved;
    return false;
  }
  if (!platform::SyncFile(fd.get())) return false;
  if (!fd.Close()) return false;
  // A file that has just been created is only durable once its directory is.
  if (size == 0) platform::SyncDirectoryOf(path);
  return true;
}

}  // namespace

EventSpool::EventSpool(std::string path)
    : path_(std::move(path)), bad_path_(QuarantinePathFor(path_)) {}

bool EventSpool::IsWellFormedLine(const std::string& line, int32_t* count, std::string* rest) {
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // A batch holds at most a few hundred records: more than 9 digits is no count of ours.
  if (digits == 0 || digits > 9 || digits >= line.size() || line[digits] != ' ') return false;
  const int32_t n = static_cast<int32_t>(std::stol(line.substr(0, digits)));
  if (n < 1) return false;
  std::string array;
  array.reserve(line.size() - digits + 2);
  array += '[';
  // The check is about structure (a cut line, a wrong count). Bytes above 0x7f can only stand
  // inside strings in valid JSON; they are blanked so that a record carrying a path in another
  // encoding is left for the server to judge instead of being quarantined here.
  for (size_t i = digits; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    array += c < 0x80 ? line[i] : 'a';
  }
  array += ']';
  const nlohmann::json parsed = nlohmann::json::parse(array, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != static_cast<size_t>(n)) {
    return false;
  }
  for (const auto& record : parsed) {
    if (!record.is_object()) return false;
  }
  if (count != nullptr) *count = n;
  if (rest != nullptr) *rest = line.substr(digits);
  return true;
}

bool EventSpool::appendToFileLog(int32_t count, const std::string& records) {
  std::string line = std::to_string(count);
  line.reserve(line.size() + records.size() + 2);
  line += ' ';
  line += records;
  line += '\n';
  if (size_limit_ != 0) TrimForLimit(line.size());
  if (!AppendDurably(path_, std::move(line))) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventDispatcher::appendToFileLog - cannot write file[%s] count[%d] "
             "error[%s]",
             path_.c_str(), count, std::strerror(errno));
    return false;
  }
  return true;
}

int64_t EventSpool::TakeDroppedRecords() {
  const int64_t n = dropped_records_;
  dropped_records_ = 0;
  return n;
}

void EventSpool::TrimForLimit(uint64_t incoming) {
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) + incoming <= size_limit_) return;
  in.seekg(0);
  // The oldest lines go first: the newest say what the machine does now. A tenth of the limit is
  // freed beyond what the new line needs, so that a spool kept full by an outage is not rewritten
  // at every batch.
  const uint64_t target = size_limit_ - size_limit_ / 10;
  uint64_t left = static_cast<uint64_t>(size);
  int64_t records = 0;
  int64_t lines = 0;
  std::string line;
  while (left + incoming > target && std::getline(in, line)) {
    left -= std::min<uint64_t>(left, line.size() + 1);
    int32_t count = 0;
    // A malformed line counts no records; it would have been quarantined on the next re-send.
    if (IsWellFormedLine(line, &count, nullptr)) records += count;
    ++lines;
  }
  in.clear();
  if (!ReplaceWith({}, &in)) return;
  dropped_records_ += records;
  DebugLog(1,
           "[TRACKER] [ERROR] EventDispatcher::appendToFileLog - spool full: oldest lines dropped "
           "file[%s] limit[%llu] lines[%lld] records[%lld]",
           path_.c_str(), static_cast<unsigned long long>(size_limit_),
           static_cast<long long>(lines), static_cast<long long>(records));
}

bool EventSpool::Quarantine(const std::string& line) {
  if (!AppendDurably(bad_path_, line + "\n")) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventDispatcher::ProcessFileLog - cannot write file[%s] error[%s]",
             bad_path_.c_str(), std::strerror(errno));
    return false;
  }
  DebugLog(3,
           "[TRACKER] [ERROR] EventDispatcher::ProcessFileLog - malformed line moved to file[%s] "
           "length[%zu]",
           bad_path_.c_str(), line.size());
  return true;
}

bool EventSpool::QuarantineRefused(int32_t count, const std::string& records, int32_t status) {
  std::string line = std::to_string(count);
  line += ' ';
  line += records;
  line += '\n';
  if (!AppendDurably(bad_path_, std::move(line))) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventDispatcher::appendToFileLog - cannot write file[%s] count[%d] "
             "error[%s]",
             bad_path_.c_str(), count, std::strerror(errno));
    return false;
  }
  DebugLog(3,
           "[TRACKER] [ERROR] EventDispatcher - batch refused by the server status[%d] count[%d] "
           "moved to file[%s]",
           status, count, bad_path_.c_str());
  return true;
}

bool EventSpool::ReplaceWith(const std::vector<std::string>& lines, std::ifstream* in) {
  // A temporary file in the same directory, made durable, then renamed over the spool: a crash
  // at any moment leaves either the old file or the new one.
  const std::string temp = path_ + ".tmp";
  bool ok = true;
  {
    std::ofstream out(platform::NativePath(temp), std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    if (in != nullptr && in->peek() != std::char_traits<char>::eof()) out << in->rdbuf();
    out.flush();
    ok = static_cast<bool>(out);
  }
  if (in != nullptr) in->close();
  if (ok) ok = platform::SyncFileAt(temp);
  if (ok) ok = platform::RenameReplacing(temp, path_);
  if (!ok) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventDispatcher::ProcessFileLog - cannot rewrite file[%s] "
             "error[%s]",
             path_.c_str(), std::strerror(errno));
    platform::RemoveFile(temp);
    return false;
  }
  platform::SyncDirectoryOf(path_);
  return true;
}

ResendSummary EventSpool::ProcessFileLog() {
  ResendSummary summary;
  std::ifstream in(platform::NativePath(path_), std::ios::binary);
  if (!in.is_open()) return summary;
  const int32_t sid = GetSessionState().sid.load();

  std::vector<std::string> kept;  // lines that stay in the spool (could not be quarantined)
  bool changed = false;  // some line was accepted or quarantined: the file must not stay as it was

  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the end of the file without a line feed only for a line cut off by a crash.
    const bool torn = in.eof();
    if (line.empty() && !torn) {
      changed = true;
      continue;
    }
    int32_t count = 0;
    std::string rest;
    if (torn || !IsWellFormedLine(line, &count, &rest)) {
      if (!Quarantine(line)) kept.push_back(line);
      changed = true;
      continue;
    }
    // The records text as the failed upload had it (without the blank after the count), so the
    // re-send carries that upload's key. Records of no session get the session there is now; the
    // server never took them under sid 0, so their new key stores them once.
    std::string records = rest.substr(1);
    const size_t sessionless = StampSessionOfRecords(records, sid);
    const bool stamped = sessionless != 0 && sid != 0;
    std::string batch;
    batch.reserve(sizeof(kResendEnvelope) + records.size() + 3);
    batch += kResendEnvelope;
    batch += ' ';
    batch += records;
    batch += "]}";
    const PostResult result = PostEventBatch(batch, records, sessionless != 0 && sid == 0);
    summary.last = result;
    if (result.outcome == PostOutcome::kRetryLater) {
      // This line and everything after it stay; what came before goes. A line given a session
      // stays as it was sent, so that its next re-send carries the same key.
      if (changed || stamped) {
        in.clear();
        kept.push_back(stamped ? std::to_string(count) + " " + records : line);
        ReplaceWith(kept, &in);
      }
      return summary;
    }
    if (result.outcome == PostOutcome::kAccepted) {
      summary.resent += count;
    } else if (QuarantineRefused(count, records, result.status)) {
      summary.refused += count;
    } else {
      kept.push_back(line);
    }
    changed = true;
    DebugLog(3, "[TRACKER] EventDispatcher::ProcessFileLog - count[%d] line[%s]", count,
             rest.c_str());
  }

  in.close();
  if (!kept.empty()) {
    ReplaceWith(kept, nullptr);
    return summary;
  }
  if (platform::RemoveFile(path_)) {
    DebugLog(3, "[TRACKER] EventDispatcher::ProcessFileLog - succeed to remove file");
  } else {
    DebugLog(3, "[TRACKER] [ERROR] EventDispatcher::ProcessFileLog - failed to remove file");
  }
  return summary;
}
