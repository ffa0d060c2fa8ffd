// What the operating system tells about a running process, read on demand (Linux: /proc), and
// the few host facts the live event source renders into its events.
//
// Every function may be called from any thread. Reads are best effort: a process can end at any
// moment, so each result says what could be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ProcessDetails {
  bool found = false;        // the process entry existed when read
  bool has_image = false;    // image and args were read (false for a zombie or a vanished process)
  int32_t parent = -1;       // parent process id, -1 when unknown
  int64_t uid = -1;          // real user id, -1 when unknown
  uint64_t start_ticks = 0;  // start time in clock ticks since boot
  std::string name;          // the kernel's short name of the process (base name, 15 bytes at most)
  std::string image;         // full path of the executable image
  std::vector<std::string> args;  // argument vector (argv[0] first)
};

// What ReadProcessDetails reads: image and args; parent, start time and name; user.
constexpr unsigned kProcessImage = 1;
constexpr unsigned kProcessStat = 2;
constexpr unsigned kProcessUser = 4;
constexpr unsigned kProcessAll = kProcessImage | kProcessStat | kProcessUser;

// Reads the parts asked for, the image first (it is gone first). `found` is true when any part
// could be read.
ProcessDetails ReadProcessDetails(int32_t pid, unsigned parts = kProcessAll);

// The process ids (thread-group leaders) alive now, in no particular order.
std::vector<int32_t> ListProcesses();

// Clock ticks since boot now, in the unit of ProcessDetails::start_ticks.
uint64_t CurrentBootTicks();
// Nanoseconds in `ticks` of that clock.
int64_t BootTicksToNs(uint64_t ticks);
// When the system booted, UTC ns since 1970, as the clocks say now: a process started at
// ProcessDetails::start_ticks started at BootTimeUtcNs() + BootTicksToNs(start_ticks).
int64_t BootTimeUtcNs();

// The login name of a user id, or the id in decimal when the user database has no entry.
// Results are cached for the life of the process.
std::string UserName(int64_t uid);

// The host's name (as the event's Computer value), empty when unavailable.
std::string HostName();

// Gives the calling thread a scheduling boost of `boost` nice levels over normal threads, where
// permitted (root). False when refused.
bool BoostCurrentThread(int boost);
// Runs the calling thread ahead of every normal thread (Linux: SCHED_FIFO at the lowest
// real-time priority; the kernel's real-time throttling still leaves the others their share),
// where permitted (root). False when refused. For a thread that sleeps until a notice comes and
// must act on it before the process it tells of is gone.
bool RunCurrentThreadFirst();

// The pid of the calling process.
int32_t CurrentProcessId();

}  // namespace platform
