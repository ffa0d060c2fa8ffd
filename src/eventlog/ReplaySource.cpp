/*
 * Replays recorded events on a thread of its own, handing those the query accepts to the sink and
 * moving the platform's two time sources along with them. Open checks the query and the file,
 * installs the sources and starts the thread last; Run then reads, filters, advances the time and
 * delivers. The times live in atomics shared with the installed sources. Close joins the thread
 * and gives back the ticks; the clock is given back only by the destructor.
 */
#include "eventlog/ReplaySource.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include "common/DebugLog.h"
#include "eventlog/EventQuery.h"
#include "eventlog/ReplayReader.h"
#include "platform/FilePath.h"
#include "platform/Platform.h"

namespace {

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls last and one formula covers the month
  // lengths. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

ReplaySource::ReplaySource(std::string path)
    : path_(std::move(path)),
      tick_(std::make_shared<std::atomic<uint32_t>>(0)),
      latest_ms_(std::make_shared<std::atomic<int64_t>>(0)) {}

ReplaySource::~ReplaySource() {
  // Close locks close_mutex_ itself and the mutex is not recursive, so it must return before the
  // lock below is taken.
  Close();
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (drives_clock_) {
    platform::SetSystemTimeSource({});
    drives_clock_ = false;
  }
}

std::optional<uint64_t> ReplaySource::EventTimeMs(std::string_view xml) {
  constexpr std::string_view kStart = "<TimeCreated SystemTime='";
  size_t s = xml.find(kStart);
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view t = xml.substr(s + kStart.size());
  size_t e = t.find('\'');
  if (e == std::string_view::npos) return std::nullopt;
  t = t.substr(0, e);
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  auto num = [&t](size_t at, size_t len, int& out) {
    if (at + len > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // num checks its own bounds, but the separators are indexed directly, so the length test must
  // precede them. It also guarantees that t[19] exists.
  if (!num(0, 4, year) || t.size() < 20 || t[4] != '-' || !num(5, 2, month) || t[7] != '-' ||
      !num(8, 2, day) || t[10] != 'T' || !num(11, 2, hour) || t[13] != ':' || !num(14, 2, minute) ||
      t[16] != ':' || !num(17, 2, second)) {
    return std::nullopt;
  }
  size_t i = 19;
  int ms = 0;
  if (t[i] == '.') {
    int digits = 0;
    // Digits past the third are counted but dropped, and short fractions are padded: .0109915
    // gives 10 ms, .5 gives 500.
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
      if (digits < 3) ms = ms * 10 + (t[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
  }
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  // Years from 1970 on keep the sum non-negative for the unsigned casts. Second 60 admits a leap
  // second, which comes out as second 0 of the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(secs) * 1000u + static_cast<uint64_t>(ms);
}

uint32_t ReplaySource::Open(const std::string& query, Sink sink) {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (thread_.joinable()) return kErrorInvalidFunction;  // a source opens once
  if (!EventQuery::Parse(query)) return kErrorQueryInvalid;
  {
    std::ifstream probe(platform::NativePath(path_), std::ios::binary);
    if (!probe) {
      DebugLog(3, "[CEF] [ERROR] ReplaySource::Open() cannot open file[%s]", path_.c_str());
      return kErrorFileNotFound;
    }
  }
  sink_ = std::move(sink);
  stop_.store(false);
  finished_.store(false);
  tick_->store(0);
  std::shared_ptr<std::atomic<uint32_t>> tick = tick_;
  platform::SetTickSource([tick] { return tick->load(std::memory_order_acquire); });
  drives_ticks_ = true;
  latest_ms_->store(0);
  std::shared_ptr<std::atomic<int64_t>> latest = latest_ms_;
  platform::SetSystemTimeSource([latest] {
    // 0 means that no event time has been stored yet.
    const int64_t ms = latest->load(std::memory_order_acquire);
    if (ms != 0) return ms;
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  });
  drives_clock_ = true;
  thread_ = std::thread(&ReplaySource::Run, this, query);
  return 0;
}

void ReplaySource::Close() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  // Set before the join, which would otherwise wait for the end of the file. Run looks at the flag
  // between events, so a sink call in progress is still waited for.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (drives_ticks_) {
    platform::SetTickSource({});
    drives_ticks_ = false;
  }
}

void ReplaySource::Run(std::string query) {
  // Nothing may leave the thread: a failure ends the replay with a log line.
  try {
    // Open has already parsed the same text successfully, hence the unchecked dereference.
    EventQuery filter = *EventQuery::Parse(query);
    std::ifstream in(platform::NativePath(path_), std::ios::binary);
    ReplayReader reader(in);
    std::u16string xml;
    std::string_view utf8;
    uint64_t now_ms = 0;
    uint64_t delivered = 0;
    while (!stop_.load(std::memory_order_acquire) && reader.Next(xml, &utf8)) {
      if (!filter.AcceptsXml(utf8)) continue;
      std::optional<uint64_t> ms = EventTimeMs(utf8);
      if (ms && *ms > now_ms) {
        now_ms = *ms;
        // Keeps the low 32 bits, so the tick wraps about every 49.7 days of event time: 4294967301
        // is stored as 5.
        tick_->store(static_cast<uint32_t>(now_ms), std::memory_order_release);
        latest_ms_->store(static_cast<int64_t>(now_ms), std::memory_order_release);
      }
      sink_(kActionDeliver, &xml, 0);
      ++delivered;
    }
    DebugLog(3, "[CEF] ReplaySource::Run() file[%s] delivered[%llu] skipped[%llu]", path_.c_str(),
             static_cast<unsigned long long>(delivered),
             static_cast<unsigned long long>(reader.skipped()));
  } catch (const std::exception& e) {
    DebugLog(3, "[CEF] [ERROR] ReplaySource::Run() file[%s] stopped: %s", path_.c_str(), e.what());
  }
  // Reached after a failure too, so a waiter is released either way. The callback runs on the
  // thread Close joins and therefore must not call Close.
  finished_.store(true, std::memory_order_release);
  if (on_finished_) on_finished_();
}
