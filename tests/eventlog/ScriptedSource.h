// An EventSource for tests: delivers a fixed script of actions on its own thread when opened,
// then finishes. Records the query it was opened with.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/EventSource.h"

// Plays its steps into the sink, in order, on a thread that Open starts; a nonzero open_result
// makes Open return it with no thread and no sink calls. Close stops the thread before its next
// step and joins it, so a step already being delivered completes first. Finished turns true once
// the loop ends, whether played through or stopped.
class ScriptedSource : public EventSource {
 public:
  struct Step {
    uint32_t action;
    std::u16string xml;
    uint32_t error;
  };

  ScriptedSource(std::vector<Step> steps, uint32_t open_result = 0,
                 std::string* opened_query = nullptr)
      : steps_(std::move(steps)), open_result_(open_result), opened_query_(opened_query) {}
  ~ScriptedSource() override { Close(); }

  uint32_t Open(const std::string& query, Sink sink) override {
    if (opened_query_ != nullptr) *opened_query_ = query;
    if (open_result_ != 0) return open_result_;
    sink_ = std::move(sink);
    thread_ = std::thread([this] {
      for (const Step& step : steps_) {
        if (stop_.load()) break;
        sink_(step.action, step.action == kActionDeliver ? &step.xml : nullptr, step.error);
      }
      finished_.store(true);
    });
    return 0;
  }
  void Close() override {
    // One caller at a time joins; a later one, such as the destructor after an explicit Close,
    // finds the thread no longer joinable.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return finished_.load(); }

 private:
  std::vector<Step> steps_;
  uint32_t open_result_;
  std::string* opened_query_;
  Sink sink_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};
