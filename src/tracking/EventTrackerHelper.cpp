#include "tracking/EventTrackerHelper.h"

#include "common/DebugLog.h"
#include "common/LockTable.h"
#include "dispatch/EventDispatcher.h"
#include "platform/Platform.h"
#include "tracking/RunState.h"

EventTrackerHelper::EventTrackerHelper(const std::string& config_file) {
  setupRegExFromFile(config_file.c_str());
  SetNoTraceProcessName();
}

EventTrackerHelper::~EventTrackerHelper() = default;

bool EventTrackerHelper::IsActiveProcess(int32_t pid) {
  ApplyPeriodicProcessRetirement();
  ScopedLock lock(kLockActivePids);
  return active_pids.count(pid) != 0;
}

void EventTrackerHelper::AddActiveProcess(int32_t pid, int32_t ppid) {
  // A pid the system reused while its old process is in its grace time stays as it is; the
  // pending retirement removes it later.
  if (IsActiveProcess(pid)) {
    return;
  }
  ScopedLock lock(kLockActivePids);
  active_pids.insert(pid);
  EventDispatcher* dispatcher = g_pEventDispatcher.load(std::memory_order_acquire);
  if (dispatcher != nullptr) {
    dispatcher->createProcessLog(pid, ppid);
  } else {
    DebugLog(3,
             "[TRACKER] [ERROR] EventTrackerHelper::AddActiveProcess() pid[%d] - no "
             "EventDispatcher, no process log",
             pid);
  }
}

void EventTrackerHelper::RemoveActiveProcess(int32_t pid) {
  ScopedLock lock(kLockActivePids);
  active_pids.erase(pid);
}

std::vector<int32_t> EventTrackerHelper::GetActiveProcesses() {
  ScopedLock lock(kLockActivePids);
  return std::vector<int32_t>(active_pids.begin(), active_pids.end());
}

void EventTrackerHelper::MarkProcessExit(int32_t pid) {
  const uint32_t now = platform::GetTickCount();
  ScopedLock lock(kLockRetirementQueue);
  retirement_queue.push_back(RetirementEntry{pid, false, now});
}

void EventTrackerHelper::ApplyPeriodicProcessRetirement() {
  ScopedLock lock(kLockRetirementQueue);
  if (retirement_queue.empty()) {
    return;
  }
  const uint32_t now = platform::GetTickCount();
  const int32_t delay = retirement_delay_ms.load();
  while (!retirement_queue.empty()) {
    const RetirementEntry e = retirement_queue.front();
    // Unsigned subtraction read as signed: a tick count that wrapped since the exit still gives
    // the true age, and an entry stamped "after" now (a clock set back) counts as young.
    const int32_t age = static_cast<int32_t>(now - e.exit_tick);
    if (age < delay) {
      break;
    }
    DebugLog(3,
             "[TRACKER] EventTrackerHelper::ApplyPeriodicProcessRetirement() - pid[%d] is out "
             "(left_size: %d)",
             e.pid, static_cast<int>(retirement_queue.size()));
    EventDispatcher* dispatcher = g_pEventDispatcher.load(std::memory_order_acquire);
    if (dispatcher != nullptr) {
      dispatcher->FlushProcessLog(e.pid, e.isExitGroup);
    } else {
      DebugLog(3,
               "[TRACKER] [ERROR] EventTrackerHelper::ApplyPeriodicProcessRetirement() pid[%d] - "
               "no EventDispatcher, nothing flushed",
               e.pid);
    }
    RemoveActiveProcess(e.pid);
    retirement_queue.pop_front();
  }
}
