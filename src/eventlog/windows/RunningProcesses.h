// The processes running when the Security log subscription opens, read once from the system: the
// live source tells the run of them as if they had just been created, so that those a run
// watches (and their descendants) are followed from the start, as the Linux sources do.
//
// Thread: any; reads the system only. Processes that cannot be opened (protected ones, another
// user's without the right) come with what the snapshot itself knows: the file name in place of
// the full path, no command line, no user, the snapshot's time as their start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunningProcess {
  uint32_t pid = 0;
  uint32_t parent = 0;          // the creating process (it may have ended, and its id be reused)
  uint64_t created = 0;         // FILETIME of its start
  std::u16string image;         // full path of the executable, or the snapshot's file name
  std::u16string command_line;  // empty when it cannot be read
  std::u16string user;          // the account name of its token, empty when it cannot be read
};

// Every running process but the System Idle process and the calling one, oldest first (so a
// parent comes before its children), with `*taken` set to the FILETIME the snapshot was taken.
// Empty when the system gives no snapshot (logged).
std::vector<RunningProcess> SnapshotRunningProcesses(uint64_t* taken);
