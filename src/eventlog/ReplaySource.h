// An EventSource that replays a file of rendered Security events (see ReplayReader for the file
// form), in file order and as fast as the sink takes them, applying the subscription's query.
//
// Time follows the events: from Open to Close the platform tick source reads the TimeCreated of the
// event being delivered (milliseconds since 1970 as the unsigned 32-bit tick), set before the sink
// sees the event. Retirement grace times are therefore measured in event time and a replay gives
// the same records however fast it runs. The tick never goes back: an event older than one already
// seen, or without a readable time, keeps the tick where it is.
//
// The UTC clock follows them too: from Open until the source is freed, platform::GetSystemTime
// reads the latest TimeCreated delivered (the system clock until a first one), so the run's stop,
// which comes after Close, stamps the processes still running with the time the replayed events
// end at, not with the day of the replay.
//
// Threads: Open, Close and Finished from any thread but the delivery thread; the sink runs on the
// delivery thread the source owns. Only one replay may drive the tick source and the UTC clock at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "eventlog/EventSource.h"

class ReplaySource : public EventSource {
 public:
  explicit ReplaySource(std::string path);
  ~ReplaySource() override;

  // 0, kErrorQueryInvalid for a query the filter cannot read, 2 (file not found) when the file
  // cannot be opened.
  uint32_t Open(const std::string& query, Sink sink) override;
  void Close() override;
  bool Finished() const override { return finished_.load(std::memory_order_acquire); }
  // `finished` is called on the delivery thread once Finished() has turned true, so that a waiter
  // learns of the end without asking. Set before Open.
  void SetFinishedCallback(std::function<void()> finished) { on_finished_ = std::move(finished); }

  // Milliseconds since 1970-01-01 UTC of an event's TimeCreated SystemTime attribute in its UTF-8
  // text, or nothing when it has none or it is not a time of the form 2026-03-02T09:15:03.0109915Z.
  static std::optional<uint64_t> EventTimeMs(std::string_view utf8_xml);

 private:
  void Run(std::string query);

  const std::string path_;
  std::mutex close_mutex_;             // serialises Open and Close
  std::thread thread_;                 // guarded by close_mutex_
  bool drives_ticks_ = false;          // guarded by close_mutex_
  bool drives_clock_ = false;          // guarded by close_mutex_
  Sink sink_;                          // set before the thread starts, then read by it only
  std::function<void()> on_finished_;  // set before Open, then read by the thread only
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  // Shared with the tick source, which may outlive this object by a read.
  std::shared_ptr<std::atomic<uint32_t>> tick_;
  // The latest event time in milliseconds since 1970, 0 before the first; shared with the UTC
  // clock's source as tick_ is with the tick source.
  std::shared_ptr<std::atomic<int64_t>> latest_ms_;
};
