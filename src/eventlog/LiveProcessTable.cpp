#include "eventlog/LiveProcessTable.h"

#include <algorithm>
#include <functional>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "platform/ProcessInfo.h"

using platform::ProcessNotice;

std::string LiveProcessTable::FormatCommandLine(const std::vector<std::string>& args,
                                                bool args_cut) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    const std::string& a = args[i];
    if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
      line.push_back('"');
      line += a;
      line.push_back('"');
    } else {
      line += a;
    }
  }
  MarkTextCut(line, kMaxCommandLine, args_cut);
  return line;
}

int32_t LiveProcessTable::ExitStatus(uint32_t wait_status) {
  const uint32_t signal = wait_status & 0x7f;
  return signal == 0 ? static_cast<int32_t>((wait_status >> 8) & 0xff)
                     : 128 + static_cast<int32_t>(signal);
}

void LiveProcessTable::NoteGone(int32_t pid) {
  ++gone_count_;
  DebugLog(3, "[CEF] LiveEventSource: process ended before it could be read pid[%d] gone[%llu]",
           pid, static_cast<unsigned long long>(gone_count_));
}

std::string LiveProcessTable::ImageOf(int32_t pid) const {
  auto it = known_.find(pid);
  return it == known_.end() ? std::string() : it->second.image;
}

void LiveProcessTable::OnNotice(const ProcessNotice& notice, int64_t time_ns,
                                std::vector<LiveProcessEvent>& out) {
  // An exec in place ends the program the pid ran: its exit goes first.
  LiveProcessEvent replaced;
  bool thread_exec = false;
  if (notice.kind == ProcessNotice::Kind::kExec && !known_.count(notice.pid)) {
    // A thread other than the leader exec'd: the kernel ended the leader first, and its exit
    // notice, already out, was the end of the old program.
    auto ended = ended_.find(notice.pid);
    if (ended != ended_.end()) {
      thread_exec = ended->second.by_exec;
      known_[notice.pid] = std::move(ended->second);
      ended_.erase(ended);
    }
  } else if (notice.kind == ProcessNotice::Kind::kExec) {
    auto it = known_.find(notice.pid);
    if (it != known_.end() && it->second.by_exec && it->second.reported) {
      replaced.kind = LiveProcessEvent::Kind::kExited;
      replaced.pid = notice.pid;
      replaced.time_ns = time_ns;
      replaced.uid = it->second.uid;
      replaced.image = it->second.image;
    }
  }
  LiveProcessEvent e;
  if (!Translate(notice, time_ns, e)) return;
  if (replaced.pid != 0) {
    e.in_place = true;
    out.push_back(std::move(replaced));
  }
  if (thread_exec) e.in_place = true;
  const bool stale = e.kind == LiveProcessEvent::Kind::kCreated && rescan_monotonic_ns_ != 0 &&
                     notice.time_ns < rescan_monotonic_ns_ && !rescan_alive_.count(notice.pid);
  out.push_back(std::move(e));
  if (!stale) return;
  // Sent before the rescan by a process that was already gone at it: its exit notice may be
  // among the lost ones, and a process never reported as ended would be watched for ever.
  LiveProcessEvent exited;
  exited.kind = LiveProcessEvent::Kind::kExited;
  exited.pid = notice.pid;
  exited.time_ns = time_ns;
  auto it = known_.find(notice.pid);
  if (it != known_.end()) {
    exited.uid = it->second.uid;
    exited.image = it->second.image;
    known_.erase(it);
  }
  exit_reported_.insert(notice.pid);
  out.push_back(std::move(exited));
}

bool LiveProcessTable::Translate(const ProcessNotice& notice, int64_t time_ns,
                                 LiveProcessEvent& out) {
  out = LiveProcessEvent();
  out.pid = notice.pid;
  out.time_ns = time_ns;
  switch (notice.kind) {
    case ProcessNotice::Kind::kFork: {
      exit_reported_.erase(notice.pid);
      ended_.erase(notice.pid);  // a new process under that pid
      auto self = known_.find(notice.pid);
      if (self != known_.end() && self->second.from_rescan) {
        self->second.from_rescan = false;
        return false;
      }
      Known k;
      k.parent = notice.parent;
      auto parent = known_.find(notice.parent);
      if (parent != known_.end()) {
        // Notices arrive in order, so the parent's entry is what it ran at the fork.
        k.uid = parent->second.uid;
        k.image = parent->second.image;
        k.cmdline = parent->second.cmdline;
        k.started_as = parent->second.started_as;
      } else {
        // A parent that started before the source opened: ask it; if it has ended, the child
        // still runs the same image unless it has exec'd already (its exec notice follows).
        const unsigned parts = platform::kProcessImage | platform::kProcessUser;
        platform::ProcessDetails d = platform::ReadProcessDetails(notice.parent, parts);
        const bool from_parent = d.has_image;
        if (!from_parent) d = platform::ReadProcessDetails(notice.pid, parts);
        if (d.has_image) {
          k.uid = d.uid;
          k.image = d.image;
          k.cmdline = FormatCommandLine(d.args);
          if (!d.args.empty()) k.started_as = d.args[0];
          if (from_parent) {
            // Kept for the parent's next forks; its exec and exit notices keep it current. Not
            // reported: if its own creation notice was lost, a rescan must still report it.
            Known& cached = known_[notice.parent];
            cached.reported = false;
            cached.uid = d.uid;
            cached.image = d.image;
            cached.cmdline = k.cmdline;
            cached.started_as = k.started_as;
          }
        } else {
          NoteGone(notice.pid);
          out.image_unread = true;
        }
      }
      out.kind = LiveProcessEvent::Kind::kCreated;
      out.parent = k.parent;
      out.uid = k.uid;
      out.image = k.image;
      out.cmdline = k.cmdline;
      out.started_as = k.started_as;
      out.parent_image = k.image;
      known_[notice.pid] = std::move(k);
      return true;
    }
    case ProcessNotice::Kind::kExec: {
      Known& k = known_[notice.pid];
      k.from_rescan = false;
      k.reported = true;
      k.by_exec = true;
      // Only what the fork record does not tell: every read widens the window in which a
      // short-lived process ends before its image is read.
      unsigned parts = platform::kProcessImage;
      if (k.parent < 0) parts |= platform::kProcessStat;
      if (k.uid < 0) parts |= platform::kProcessUser;
      platform::ProcessDetails d = platform::ReadProcessDetails(notice.pid, parts);
      if (!d.has_image && !(parts & platform::kProcessStat))
        d.name = platform::ReadProcessDetails(notice.pid, platform::kProcessStat).name;
      if (k.parent < 0 && d.found) k.parent = d.parent;
      if (d.uid >= 0) k.uid = d.uid;
      if (d.has_image) {
        k.image = d.image;
        k.cmdline = FormatCommandLine(d.args);
        k.started_as = d.args.empty() ? std::string() : d.args[0];
      } else {
        // Ended before its new image could be read: what is known is its pid, its parent and,
        // while it is a zombie, the short name of what it ran.
        k.image = d.name;
        k.cmdline.clear();
        k.started_as.clear();
        NoteGone(notice.pid);
      }
      out.kind = LiveProcessEvent::Kind::kCreated;
      out.parent = k.parent;
      out.uid = k.uid;
      out.image = k.image;
      out.cmdline = k.cmdline;
      out.started_as = k.started_as;
      out.parent_image = ImageOf(k.parent);
      out.exec = true;
      out.image_unread = !d.has_image;
      return true;
    }
    case ProcessNotice::Kind::kUid: {
      auto it = known_.find(notice.pid);
      if (it != known_.end()) it->second.uid = notice.ruid;
      return false;
    }
    case ProcessNotice::Kind::kExit: {
      if (exit_reported_.erase(notice.pid)) return false;
      out.kind = LiveProcessEvent::Kind::kExited;
      out.status = notice.exit_code;
      out.status_known = true;
      auto it = known_.find(notice.pid);
      if (it != known_.end()) {
        out.uid = it->second.uid;
        out.image = it->second.image;
        // Kept a while: an exec by another thread of the process follows its leader's exit.
        constexpr size_t kMaxEnded = 4096;
        if (ended_order_.size() >= kMaxEnded) {
          ended_.erase(ended_order_.front());
          ended_order_.pop_front();
        }
        ended_[notice.pid] = std::move(it->second);
        ended_order_.push_back(notice.pid);
        known_.erase(it);
      } else {
        // Started before the source opened; a zombie still shows its user.
        out.uid = platform::ReadProcessDetails(notice.pid, platform::kProcessUser).uid;
      }
      return true;
    }
  }
  return false;
}

void LiveProcessTable::Rescan(int64_t time_ns, uint64_t monotonic_ns,
                              std::vector<LiveProcessEvent>& out,
                              std::vector<LiveProcessEvent>& exited) {
  rescan_monotonic_ns_ = monotonic_ns;
  std::vector<int32_t> alive = platform::ListProcesses();
  rescan_alive_.clear();
  rescan_alive_.insert(alive.begin(), alive.end());
  std::unordered_map<int32_t, platform::ProcessDetails> missing;
  for (int32_t pid : alive) {
    auto known = known_.find(pid);
    if (known != known_.end() && known->second.reported) continue;
    platform::ProcessDetails d = platform::ReadProcessDetails(pid, platform::kProcessStat);
    if (!d.found || d.start_ticks < open_ticks_) continue;
    platform::ProcessDetails full = platform::ReadProcessDetails(pid);
    missing.emplace(pid, full.found ? std::move(full) : std::move(d));
  }
  // Parents before children: report a process only after its parent, when both are missing.
  std::unordered_set<int32_t> done;
  std::function<void(int32_t)> report = [&](int32_t pid) {
    if (!done.insert(pid).second) return;
    platform::ProcessDetails& d = missing.at(pid);
    if (missing.count(d.parent)) report(d.parent);
    Known k;
    k.parent = d.parent;
    k.uid = d.uid;
    k.from_rescan = true;
    if (d.has_image) {
      k.image = d.image;
      k.cmdline = FormatCommandLine(d.args);
      if (!d.args.empty()) k.started_as = d.args[0];
    } else {
      k.image = d.name;
      NoteGone(pid);
    }
    LiveProcessEvent e;
    e.image_unread = !d.has_image;
    e.kind = LiveProcessEvent::Kind::kCreated;
    e.pid = pid;
    e.parent = k.parent;
    e.uid = k.uid;
    e.time_ns = time_ns;
    e.image = k.image;
    e.cmdline = k.cmdline;
    e.started_as = k.started_as;
    e.parent_image = ImageOf(k.parent);
    out.push_back(std::move(e));
    known_[pid] = std::move(k);
  };
  std::vector<int32_t> order;
  order.reserve(missing.size());
  for (const auto& m : missing) order.push_back(m.first);
  std::sort(order.begin(), order.end());
  for (int32_t pid : order) report(pid);

  // Reported processes whose exit notice was among the lost ones.
  std::vector<int32_t> ended;
  for (const auto& k : known_)
    if (!rescan_alive_.count(k.first)) ended.push_back(k.first);
  std::sort(ended.begin(), ended.end());
  for (int32_t pid : ended) {
    LiveProcessEvent e;
    e.kind = LiveProcessEvent::Kind::kExited;
    e.pid = pid;
    e.uid = known_[pid].uid;
    e.image = known_[pid].image;
    e.time_ns = time_ns;
    exited.push_back(std::move(e));
    known_.erase(pid);
    exit_reported_.insert(pid);
  }
}

void LiveProcessTable::AdoptRunning(std::vector<LiveProcessEvent>& out) {
  const int32_t self = platform::CurrentProcessId();
  const int64_t boot_ns = platform::BootTimeUtcNs();
  std::vector<LiveProcessEvent> created;
  for (int32_t pid : platform::ListProcesses()) {
    if (pid == self || known_.count(pid)) continue;
    platform::ProcessDetails d = platform::ReadProcessDetails(pid);
    // A kernel thread has no image; one started since the source opened comes as notices.
    if (!d.has_image || d.start_ticks >= open_ticks_) continue;
    Known k;
    k.parent = d.parent;
    k.uid = d.uid;
    k.image = d.image;
    k.cmdline = FormatCommandLine(d.args);
    // What it was started under is gone; argv[0] is the nearest (a symlink's own name).
    if (!d.args.empty()) k.started_as = d.args[0];
    k.by_exec = true;  // an exec from here on replaces what it runs now
    LiveProcessEvent e;
    e.kind = LiveProcessEvent::Kind::kCreated;
    e.pid = pid;
    e.parent = k.parent;
    e.uid = k.uid;
    e.time_ns = boot_ns + platform::BootTicksToNs(d.start_ticks);
    e.image = k.image;
    e.cmdline = k.cmdline;
    e.started_as = k.started_as;
    created.push_back(std::move(e));
    known_[pid] = std::move(k);
  }
  // Parents first: a child starts after its parent.
  std::sort(created.begin(), created.end(),
            [](const LiveProcessEvent& a, const LiveProcessEvent& b) {
              return a.time_ns != b.time_ns ? a.time_ns < b.time_ns : a.pid < b.pid;
            });
  OrderParentsFirst(created);
  for (auto& e : created) {
    e.parent_image = ImageOf(e.parent);
    out.push_back(std::move(e));
  }
}

void LiveProcessTable::OrderParentsFirst(std::vector<LiveProcessEvent>& creations) {
  std::unordered_map<int32_t, size_t> first;  // pid -> index of its first creation
  for (size_t i = 0; i < creations.size(); ++i) first.emplace(creations[i].pid, i);
  std::vector<char> placed(creations.size(), 0);
  std::vector<LiveProcessEvent> ordered;
  ordered.reserve(creations.size());
  std::function<void(size_t)> place = [&](size_t i) {
    if (placed[i]) return;
    placed[i] = 1;  // before the parent is looked at, so a bogus cycle ends here
    auto parent = first.find(creations[i].parent);
    if (parent != first.end() && creations[i].parent != creations[i].pid) place(parent->second);
    ordered.push_back(std::move(creations[i]));
  };
  for (size_t i = 0; i < creations.size(); ++i) place(i);
  creations.swap(ordered);
}
