// An EventIntake made of two functions, for tests that look at what a source delivers and answer
// its questions about programs (none: no program is watched).
#pragma once

#include <functional>
#include <utility>

#include "eventlog/EventSource.h"
#include "tracking/EventIntake.h"

class FunctionIntake final : public EventIntake {
 public:
  using Judge = std::function<bool(const ProgramQuestion& program)>;

  explicit FunctionIntake(TrackedSink deliver, Judge judge = nullptr)
      : deliver_(std::move(deliver)), judge_(std::move(judge)) {}

  void Deliver(const TrackedEvent& event) override {
    if (deliver_) deliver_(event);
  }
  bool WouldWatchProgram(const ProgramQuestion& program) override {
    return judge_ && judge_(program);
  }

 private:
  TrackedSink deliver_;
  Judge judge_;
};
