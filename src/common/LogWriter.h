// The writer thread of the diagnostic log.
//
// While a LogWriter is running, DebugLog and DebugLogW copy each finished line into a bounded
// buffer and return: no line costs its caller a system call. The writer thread hands the lines,
// in the order they were logged, to the platform's debugger output (platform::OutputDebugStringA
// and OutputDebugStringW; standard error on Linux). While none is running (before the program
// entry starts one, after it has stopped, and in the web-process extension) each line goes to the
// output at once on the calling thread.
//
// Full buffer: a line that does not fit is dropped, never waited for, and counted; once the writer
// has emptied the buffer it writes one line with the count:
//   "[TRACKER] [ERROR] DebugLog() - lines[N] dropped: the log buffer was full"
// Lines logged after a drop are dropped too until then, so the notice stands where the lines went.
//
// Ownership and threads: the program entry owns one LogWriter for the life of the process; a second
// one made while another runs takes no lines and owns no thread (Running() says which). The thread
// is joined by the destructor, which first writes out every line handed over; an exit() while a
// LogWriter runs does the same from an atexit handler. Make and destroy it on one thread. Flush()
// may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>

class LogWriter {
 public:
  static constexpr size_t kDefaultCapacityBytes = size_t{4} << 20;

  // Starts the writer thread unless another LogWriter is running. `capacity_bytes` bounds the lines
  // waiting at one time (each line takes its text plus a few bytes of framing); at least 64 KiB.
  explicit LogWriter(size_t capacity_bytes = kDefaultCapacityBytes);
  // Writes out every line handed over, then joins the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // True when this object owns the running writer thread.
  bool Running() const;

  // Returns once every line handed over before the call has reached the output, or the notice
  // counting it if it was dropped (at once when no writer runs, or on the writer thread itself).
  static void Flush();

  // DebugLog's side: takes a copy of one NUL-terminated line of `bytes` bytes (terminator included;
  // wide lines are wchar_t text). False when no writer runs, and the caller writes it itself.
  static bool HandOver(bool wide, const void* line, size_t bytes);

 private:
  void Stop();
  static void StopAtExit();

  std::mutex stop_mutex_;  // guards thread_: the destructor and the atexit handler may race
  std::thread thread_;
};
