// An event source that is one source or, where that one cannot open, another: the live source on
// Linux is the eBPF source with the fanotify source behind it, for a kernel that passes the
// eBPF probe and still refuses to load or attach the programs.
//
// Contract (see EventSource.h):
// - Start() starts the first source. When that fails (with anything but kErrorQueryInvalid,
//   which the other source would refuse as well), one line is logged with the reason `why` gives,
//   and the source `fallback` makes is started in its place with the same query and intake;
//   Start() returns what that one returns. From then on every later Start() goes to the fallback.
// - Thread: Start and Close from one controlling thread; Close and Finished also from others (a
//   mutex guards which source is in use). The sources are owned here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/Mutex.h"
#include "eventlog/EventSource.h"

class FallbackEventSource : public EventSource {
 public:
  using Factory = std::function<std::unique_ptr<EventSource>()>;

  // `why`: the first source's reason for its failed Start, read just after it, for the log line
  // "live source: <fallback_name>, because <why>".
  FallbackEventSource(std::unique_ptr<EventSource> first, std::function<std::string()> why,
                      Factory fallback, std::string fallback_name);
  ~FallbackEventSource() override;
  FallbackEventSource(const FallbackEventSource&) = delete;
  FallbackEventSource& operator=(const FallbackEventSource&) = delete;

  uint32_t Start(const std::string& query, EventIntake& intake) override;
  void Close() override;
  bool Finished() const override;
  std::string Description() const override;

  // Whether the fallback is the source in use.
  bool fell_back() const;

 private:
  const std::function<std::string()> why_;
  const Factory fallback_;
  const std::string fallback_name_;
  const std::unique_ptr<EventSource> first_;
  mutable Mutex mutex_;                                        // guards which source is in use
  std::unique_ptr<EventSource> second_ QM_GUARDED_BY(mutex_);  // the fallback, once made
};
