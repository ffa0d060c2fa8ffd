/*
 * Keeps the table of watched pids and retires an exited one only after a grace time, during which
 * it still counts as watched. Exits enter a queue through MarkProcessExit. No timer runs here: a
 * retirement pass happens inside IsActiveProcess, and so inside AddActiveProcess too, or when
 * ApplyPeriodicProcessRetirement is called directly. The pass and RetireReusedPid both end in
 * RetireLocked, which flushes the process log and then drops the pid.
 */
#include "tracking/EventTrackerHelper.h"

#include <algorithm>

#include "common/DebugLog.h"
#include "dispatch/EventDispatcher.h"
#include "platform/Platform.h"

EventTrackerHelper::EventTrackerHelper(EventDispatcher* dispatcher, const std::string& config_file,
                                       const std::string& notrace)
    : dispatcher_(dispatcher) {
  setupRegExFromFile(config_file.c_str());
  SetNoTraceProcessName(notrace);
}

EventTrackerHelper::~EventTrackerHelper() = default;

bool EventTrackerHelper::IsActiveProcess(int32_t pid) {
  ApplyPeriodicProcessRetirement();
  MutexLock lock(pids_mutex_);
  return active_pids_.count(pid) != 0;
}

void EventTrackerHelper::AddActiveProcess(int32_t pid, int32_t ppid) {
  // Must come before pids_mutex_ is taken: the pass inside takes retirement_mutex_, which is first
  // in the lock order.
  if (IsActiveProcess(pid)) {
    return;
  }
  MutexLock lock(pids_mutex_);
  active_pids_.insert(pid);
  if (dispatcher_ != nullptr) {
    dispatcher_->createProcessLog(pid, ppid);
  } else {
    DebugLog(3,
             "[TRACKER] [ERROR] EventTrackerHelper::AddActiveProcess() pid[%d] - no "
             "EventDispatcher, no process log",
             pid);
  }
}

void EventTrackerHelper::RemoveActiveProcess(int32_t pid) {
  MutexLock lock(pids_mutex_);
  active_pids_.erase(pid);
}

std::vector<int32_t> EventTrackerHelper::GetActiveProcesses() {
  MutexLock lock(pids_mutex_);
  return std::vector<int32_t>(active_pids_.begin(), active_pids_.end());
}

void EventTrackerHelper::RetireReusedPid(int32_t pid) {
  MutexLock lock(retirement_mutex_);
  if (retirement_queue_.empty()) return;
  {
    // The inner block gives pids_mutex_ back before RetireLocked, which takes it again through
    // RemoveActiveProcess.
    MutexLock pids(pids_mutex_);
    if (active_pids_.count(pid) == 0) return;
  }
  auto exited = [pid](const RetirementEntry& e) { return e.pid == pid; };
  auto first = std::find_if(retirement_queue_.begin(), retirement_queue_.end(), exited);
  if (first == retirement_queue_.end()) return;  // watched and not exited: the same process
  // Has to run before the erase below, since it is handed a reference into the queue.
  RetireLocked(*first, retirement_queue_.size(), "its pid was reused");
  // A later entry of the same pid would retire the new process before its time.
  retirement_queue_.erase(std::remove_if(first, retirement_queue_.end(), exited),
                          retirement_queue_.end());
}

void EventTrackerHelper::MarkProcessExit(int32_t pid) {
  MarkProcessExit(pid, [] {});
}

void EventTrackerHelper::MarkProcessExit(int32_t pid, const std::function<void()>& stamp) {
  // Read before the lock, so time spent waiting for a running pass counts toward the grace time.
  const uint32_t now = platform::GetTickCount();
  MutexLock lock(retirement_mutex_);
  stamp();
  retirement_queue_.push_back(RetirementEntry{pid, false, now});
}

void EventTrackerHelper::RetireLocked(const RetirementEntry& e, size_t left, const char* why) {
  DebugLog(3,
           "[TRACKER] EventTrackerHelper::ApplyPeriodicProcessRetirement() - pid[%d] is out "
           "(left_size: %d)%s%s",
           e.pid, static_cast<int>(left), why[0] != '\0' ? ": " : "", why);
  if (dispatcher_ != nullptr) {
    dispatcher_->FlushProcessLog(e.pid, e.isExitGroup);
  } else {
    DebugLog(3,
             "[TRACKER] [ERROR] EventTrackerHelper::ApplyPeriodicProcessRetirement() pid[%d] - "
             "no EventDispatcher, nothing flushed",
             e.pid);
  }
  RemoveActiveProcess(e.pid);
}

void EventTrackerHelper::ApplyPeriodicProcessRetirement() {
  MutexLock lock(retirement_mutex_);
  if (retirement_queue_.empty()) {
    return;
  }
  const uint32_t now = platform::GetTickCount();
  const int32_t delay = retirement_delay_ms.load();
  while (!retirement_queue_.empty()) {
    const RetirementEntry e = retirement_queue_.front();
    // Unsigned subtraction read as signed: a tick count that wrapped since the exit still gives
    // the true age, and an entry stamped "after" now (a clock set back) counts as young.
    const int32_t age = static_cast<int32_t>(now - e.exit_tick);
    // The queue is in order of noting, so the first young entry ends the pass. With a delay of
    // 2000, an exit at tick 4294967000 and now at 1704, the age is 296 + 1704 = 2000 and the entry
    // is retired.
    if (age < delay) {
      break;
    }
    // The entry is still queued here, so the logged size includes it: the last one logs 1.
    RetireLocked(e, retirement_queue_.size(), "");
    retirement_queue_.pop_front();
  }
}
