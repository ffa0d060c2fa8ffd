#include "tracking/EventTrackerHelper.h"

#include <algorithm>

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

void EventTrackerHelper::RetireReusedPid(int32_t pid) {
  ScopedLock lock(kLockRetirementQueue);
  if (retirement_queue.empty()) return;
  {
    ScopedLock pids(kLockActivePids);
    if (active_pids.count(pid) == 0) return;
  }
  auto exited = [pid](const RetirementEntry& e) { return e.pid == pid; };
  auto first = std::find_if(retirement_queue.begin(), retirement_queue.end(), exited);
  if (first == retirement_queue.end()) return;  // watched and not exited: the same process
  RetireLocked(*first, retirement_queue.size(), "its pid was reused");
  // A later entry of the same pid would retire the new process before its time.
  retirement_queue.erase(std::remove_if(first, retirement_queue.end(), exited),
                         retirement_queue.end());
}

void EventTrackerHelper::MarkProcessExit(int32_t pid) {
  MarkProcessExit(pid, [] {});
}

void EventTrackerHelper::MarkProcessExit(int32_t pid, const std::function<void()>& stamp) {
  const uint32_t now = platform::GetTickCount();
  ScopedLock lock(kLockRetirementQueue);
  stamp();
  retirement_queue.push_back(RetirementEntry{pid, false, now});
}

void EventTrackerHelper::RetireLocked(const RetirementEntry& e, size_t left, const char* why) {
  DebugLog(3,
           "[TRACKER] EventTrackerHelper::ApplyPeriodicProcessRetirement() - pid[%d] is out "
           "(left_size: %d)%s%s",
           e.pid, static_cast<int>(left), why[0] != '\0' ? ": " : "", why);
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
    RetireLocked(e, retirement_queue.size(), "");
    retirement_queue.pop_front();
  }
}
