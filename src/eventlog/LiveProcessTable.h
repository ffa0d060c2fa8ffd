// The live event source's memory of processes: what it has reported as created, with image,
// command line, parent and user, so that a fork is rendered with its parent's image, an exit
// with the image it ends, and a rescan after lost notices knows what was never reported.
//
// Owned and used by the source's process-notice thread only (no locking). Reads /proc through
// platform/ProcessInfo.h while the process may still be running.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ProcessMonitor.h"

// One event waiting for delivery, in the order the kernel reported it.
struct LiveProcessEvent {
  enum class Kind : uint8_t { kCreated, kExited, kMissed };
  Kind kind = Kind::kCreated;
  int32_t pid = 0;
  int32_t parent = -1;  // kCreated: the creating process
  int64_t uid = -1;     // real user id, -1 when unknown
  uint32_t status = 0;  // kExited: the wait status, when status_known
  bool status_known = false;
  int64_t time_ns = 0;  // UTC time the notice was received, ns since 1970
  std::string image;    // the process's image (kCreated: new image; kExited: last image)
  std::string cmdline;  // kCreated: the command line, Windows style
  // kCreated: the name the program was started under, where known (argv[0]; a script's own path
  // comes later, from the files its exec opened).
  std::string started_as;
  std::string parent_image;   // kCreated: the parent's image when known
  bool exec = false;          // kCreated by an exec (not a fork or a rescan)
  bool image_unread = false;  // kCreated: the process ended before its image was read
  // kCreated by an exec of a pid whose program was itself reported by an exec: the new program
  // replaces it in place (the exit of the old one is reported just before). An exec by a thread
  // other than the leader comes after the leader's exit notice: that exit was the old program's.
  bool in_place = false;
};

class LiveProcessTable {
 public:
  // `open_ticks`: boot-clock ticks at the moment the source opened; a rescan reports only
  // processes started since then.
  explicit LiveProcessTable(uint64_t open_ticks) : open_ticks_(open_ticks) {}

  // Appends the events one notice stands for: none for a duplicate of what a rescan reported;
  // a creation and its exit for a process sent before the last rescan that was gone at it (its
  // exit notice may be among the lost ones); for an exec in place, the old program's exit and
  // then the new one's creation. An exec that follows the exit notice of its own pid with no
  // fork between is an exec by a thread other than the leader (the leader's exit was told first):
  // the creation goes on where the ended program was. Reads /proc for execs and for forks of
  // unknown parents.
  void OnNotice(const platform::ProcessNotice& notice, int64_t time_ns,
                std::vector<LiveProcessEvent>& out);

  // After notices were lost: appends to `created` the creations of live processes started since
  // open that were never reported (parents before children), and to `exited` the exits of
  // reported processes that are gone. `monotonic_ns`: now, on the clock of ProcessNotice::time_ns.
  void Rescan(int64_t time_ns, uint64_t monotonic_ns, std::vector<LiveProcessEvent>& created,
              std::vector<LiveProcessEvent>& exited);

  // Appends creations for the processes that were running before the source opened (parents
  // first, each with the time it started and `time_ns` for one whose start cannot be read), so
  // that those the run watches are followed from the start; their later forks, execs and exits
  // come as notices. Kernel threads and the calling process are left out.
  void AdoptRunning(std::vector<LiveProcessEvent>& out);

  // Reorders creations so that a process's first creation comes after its parent's first
  // creation; otherwise the order stays as it was.
  static void OrderParentsFirst(std::vector<LiveProcessEvent>& creations);

  // Creations rendered without their image because the process ended first.
  uint64_t gone_count() const { return gone_count_; }
  size_t size() const { return known_.size(); }

  // The longest command line a record holds, in bytes.
  static constexpr size_t kMaxCommandLine = 8191;
  // The exit status a shell would report for a wait status: the code the process exited with,
  // or 128 + the number of the signal that ended it.
  static int32_t ExitStatus(uint32_t wait_status);

  // Arguments joined by blanks; an argument holding a blank or a tab, or an empty one, is put in
  // double quotes, as Windows command lines are. A line longer than kMaxCommandLine, or one whose
  // arguments were cut already (`args_cut`: the source could not read them all), is cut and ends
  // with kCutMark, within kMaxCommandLine bytes.
  static std::string FormatCommandLine(const std::vector<std::string>& args, bool args_cut = false);

 private:
  struct Known {
    int32_t parent = -1;
    int64_t uid = -1;
    std::string image;
    std::string cmdline;
    std::string started_as;
    bool from_rescan = false;  // its fork notice may still arrive: not to be reported twice
    bool reported = true;      // false: only remembered as a parent (its creation was not seen)
    bool by_exec = false;      // what it runs was reported by an exec notice
  };
  // Entries also hold processes that started before the source opened, once one of them has
  // forked: their next forks need no /proc reads.

  bool Translate(const platform::ProcessNotice& notice, int64_t time_ns, LiveProcessEvent& out);
  void NoteGone(int32_t pid);
  std::string ImageOf(int32_t pid) const;

  const uint64_t open_ticks_;
  std::unordered_map<int32_t, Known> known_;
  // Exits a rescan reported for processes whose own exit notice may still arrive.
  std::unordered_set<int32_t> exit_reported_;
  // The processes whose exit notice came last, oldest first (bounded): an exec of one of them is
  // a thread's exec, and what it ran is known.
  std::unordered_map<int32_t, Known> ended_;
  std::deque<int32_t> ended_order_;
  uint64_t gone_count_ = 0;
  // The last rescan: when it began and which processes were alive then.
  uint64_t rescan_monotonic_ns_ = 0;
  std::unordered_set<int32_t> rescan_alive_;
};
