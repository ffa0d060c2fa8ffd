// The one event every source hands to the tracking core: a process was created, a process exited,
// a process read or wrote a file, or events were lost. Sources that read rendered event XML (the
// replay source, the Windows Security log) build it with the XML front end (EventDecoder); the
// live Linux source builds it directly from the kernel's notices.
//
// A TrackedEvent is valid only during the call that hands it over; the core copies what it keeps.
// The ids and the access mask are plain values. The texts (time, user, image, command line, path)
// are read on demand through `text`, because most events concern processes nobody watches and
// their texts are never needed.
#pragma once

#include <cstddef>
#include <cstdint>

enum class TrackedEventKind : uint8_t {
  kProcessCreated,  // pid was created by ppid
  kProcessExited,   // pid ended
  kFileAccessed,    // pid read or wrote the file `path` (access_mask)
  kEventsLost,      // the source lost events or reported an error (`error`)
};

// The texts an event can carry, as the core reads them.
enum class TrackedText : uint8_t {
  kTime,         // UTC as YYYY-MM-DDTHH:MM:SS.fffffffZ
  kUserName,     // the acting user's name
  kImage,        // the process's executable path
  kCommandLine,  // created: the command line
  kPath,         // accessed: the file's path
  kStartedAs,    // created: the name the program was started under (a script, a symlink's own
                 // name), where the source knows it; empty otherwise
};

// Why a source lost events, as a run counts them.
enum class TrackedLoss : uint8_t {
  kReported,            // the source said events were lost, not how (the Security log's 15011)
  kRingBufferFull,      // eBPF: the kernel's ring buffer was full
  kProcessTableFull,    // eBPF: the kernel's table of followed processes was full
  kKernelTableRefused,  // eBPF: another kernel table refused an entry (a read or write unseen)
  kMalformedRecord,     // eBPF: a record from the kernel was short, inconsistent or unknown
  kProgramSkipped,      // eBPF: the kernel skipped a program run (it was running on that CPU)
  kFileQueueOverflow,   // fanotify: the kernel's queue of file-access notices overflowed
  kProcessGone,         // fanotify: a process ended before /proc could be read (no command line)
  kProcessOverrun,      // fanotify: the process connector's buffer overran (notices dropped)
  kFileUnreadable,      // fanotify: the file of an access notice could not be opened to be named
};
constexpr size_t kTrackedLossKinds = 10;

// Access mask bits, as the Security log writes them.
constexpr uint32_t kAccessReadData = 0x1;
constexpr uint32_t kAccessWriteData = 0x2;

// What a source gives for the texts of one event.
class TrackedEventText {
 public:
  // Writes the text as UTF-8 into out[size] (size >= 1), NUL-terminated, cut at a character
  // boundary when it does not fit in size - 1 bytes; sets *cut to whether something was left out.
  // A text the event does not carry is empty. Called on the thread that delivers the event.
  virtual void Copy(TrackedText which, char* out, size_t size, bool* cut) const = 0;

 protected:
  ~TrackedEventText() = default;
};

struct TrackedEvent {
  TrackedEventKind kind = TrackedEventKind::kEventsLost;
  int32_t pid = 0;           // created, exited or accessing process (lost: see below)
  int32_t ppid = 0;          // created: the creating process
  uint32_t access_mask = 0;  // accessed: kAccessReadData and/or kAccessWriteData (or other bits)
  uint32_t error = 0;        // lost: the source's error code (15011 when records were lost)
  TrackedLoss loss = TrackedLoss::kReported;  // lost: why
  uint64_t lost_count = 0;  // lost: how many events; 0 when the source cannot tell (counts as 1)
  // lost: `pid`, when not 0, is the process whose event was lost; a run counts such a loss only
  // when it watches that process.
  // created: the pid replaced its program without a fork (`exec prog` at the end of a script,
  // `sh -c 'exec prog'`), so the new program goes on in the old one's place, in its tree. Set
  // only by a source that knows the pid ran a program it reported before; such a source reports
  // the old program's exit just before.
  bool exec_in_place = false;
  // exited: the process's exit status (0 to 255, or 128 + the number of the signal that ended
  // it); -1 where the source does not know it.
  int32_t exit_status = -1;
  // created: the process had ended before the source could read its image and command line (the
  // texts hold what was left, perhaps only the kernel's short name). A run that watches it counts
  // a missed event (TrackedLoss::kProcessGone).
  bool texts_unread = false;
  const TrackedEventText* text = nullptr;  // never null for the first three kinds
};
