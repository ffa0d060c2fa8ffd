#include "common/LogWriter.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/Platform.h"

namespace {

// Each line waits as a frame: this header, then the text with its terminator, padded so that the
// next header (and a wide text) stays aligned.
struct FrameHeader {
  uint32_t bytes;  // text bytes, terminator included
  uint32_t wide;   // 1: wchar_t text
};
constexpr size_t kFrameAlign = 8;
static_assert(alignof(wchar_t) <= kFrameAlign && alignof(FrameHeader) <= kFrameAlign,
              "frames keep their texts aligned");
constexpr size_t kMinCapacityBytes = size_t{64} << 10;

constexpr size_t FrameSize(size_t bytes) {
  return (sizeof(FrameHeader) + bytes + kFrameAlign - 1) / kFrameAlign * kFrameAlign;
}

// A burst of lines goes out as one batch: after the first line of a quiet spell, and after each
// batch, the writer lets lines gather this long before it looks again. Lines that come meanwhile
// wake nobody; only the first line after a whole quiet spell pays for waking the writer.
constexpr auto kGatherTime = std::chrono::milliseconds(5);

// Room for frames. Its pages are not touched before lines need them.
struct FrameBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;

  static FrameBuffer Make(size_t size) { return {std::unique_ptr<char[]>(new char[size]), size}; }
};

// The state shared by the lines' producers and the writer thread. It outlives every LogWriter (and
// static destruction: lines may still be logged then), so it is never freed.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;     // the writer waits here
  std::condition_variable written;  // Flush() waits here

  // All guarded by `mutex`.
  LogWriter* owner = nullptr;  // the running writer's object; nullptr: lines are written directly
  std::thread::id writer_id;
  FrameBuffer filling;  // frames waiting, `used` bytes of it; the writer swaps it out whole
  size_t used = 0;
  uint64_t handed = 0;       // lines handed over since the process started, dropped ones too
  uint64_t written_out = 0;  // of those, lines written, or counted in a notice written
  uint64_t dropped = 0;   // lines dropped since the last notice; while non-zero, more are dropped
  bool sleeping = false;  // the writer waits for the next line: the producer must wake it
  bool hurry = false;     // write now: the buffer is half full or dropping, a flush or stop waits
  bool stop = false;
};

Shared& State() {
  static Shared* shared = new Shared;
  return *shared;
}

void WriteFrames(const FrameBuffer& frames, size_t used) {
  size_t at = 0;
  while (at < used) {
    FrameHeader header;
    std::memcpy(&header, frames.bytes.get() + at, sizeof header);
    const char* text = frames.bytes.get() + at + sizeof header;
    if (header.wide != 0) {
      platform::OutputDebugStringW(reinterpret_cast<const wchar_t*>(text));
    } else {
      platform::OutputDebugStringA(text);
    }
    at += FrameSize(header.bytes);
  }
}

void WriteDropNotice(uint64_t dropped) {
  char line[128];
  std::snprintf(line, sizeof line,
                "[TRACKER] [ERROR] DebugLog() - lines[%llu] dropped: the log buffer was full",
                static_cast<unsigned long long>(dropped));
  platform::OutputDebugStringA(line);
}

// The writer thread. Swaps the filling buffer for its own empty one under the lock, writes the
// batch without it, and repeats; it ends once stopped and empty, and from then on lines are
// written by their callers.
void RunWriter(FrameBuffer draining) {
  pthread_setname_np(pthread_self(), "qm-log");  // how ps and debuggers name it
  Shared& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.writer_id = std::this_thread::get_id();
  bool just_wrote = false;
  for (;;) {
    if (s.used == 0 && s.dropped == 0) {
      if (s.stop) break;
      // Whatever asked for haste has been served: every line handed over is written.
      s.hurry = false;
      if (just_wrote) {
        just_wrote = false;
        s.wake.wait_for(lock, kGatherTime, [&s] { return s.stop || s.hurry; });
        continue;
      }
      s.sleeping = true;
      s.wake.wait(lock, [&s] { return s.used != 0 || s.dropped != 0 || s.stop || s.hurry; });
      s.sleeping = false;
      if (!s.stop && !s.hurry)
        s.wake.wait_for(lock, kGatherTime, [&s] { return s.stop || s.hurry; });
      continue;
    }
    s.hurry = false;
    std::swap(s.filling, draining);
    const size_t used = std::exchange(s.used, 0);
    const uint64_t dropped = std::exchange(s.dropped, 0);
    const uint64_t batch_end = s.handed;
    lock.unlock();
    WriteFrames(draining, used);
    if (dropped != 0) WriteDropNotice(dropped);
    lock.lock();
    s.written_out = batch_end;
    s.written.notify_all();
    just_wrote = true;
  }
  s.owner = nullptr;
  s.writer_id = std::thread::id();
  s.stop = false;
  s.hurry = false;
  // The buffer's memory goes back; a later writer allocates its own.
  s.filling = FrameBuffer();
  s.written.notify_all();
}

}  // namespace

LogWriter::LogWriter(size_t capacity_bytes) {
  capacity_bytes = std::max(capacity_bytes, kMinCapacityBytes);
  Shared& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.owner != nullptr) return;
    s.owner = this;
    s.filling = FrameBuffer::Make(capacity_bytes);
    s.used = 0;
    s.dropped = 0;
    s.hurry = false;
    s.stop = false;
  }
  static const bool registered = std::atexit(StopAtExit) == 0;
  (void)registered;
  FrameBuffer draining = FrameBuffer::Make(capacity_bytes);
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  // A signal may land on this thread too: the handlers only set flags, and a write it interrupts
  // is resumed.
  try {
    thread_ = std::thread(RunWriter, std::move(draining));
  } catch (...) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.owner = nullptr;
    s.filling = FrameBuffer();
    throw;
  }
}

LogWriter::~LogWriter() {
  Stop();
}

bool LogWriter::Running() const {
  Shared& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.owner == this;
}

void LogWriter::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  if (!thread_.joinable()) return;
  Shared& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
    s.hurry = true;
  }
  s.wake.notify_one();
  thread_.join();
}

void LogWriter::StopAtExit() {
  Shared& s = State();
  LogWriter* owner;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    owner = s.owner;
  }
  // exit() leaves the owner's frame in place, so the object is still there to stop.
  if (owner != nullptr) owner->Stop();
}

void LogWriter::Flush() {
  Shared& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.owner == nullptr || s.writer_id == std::this_thread::get_id()) return;
  const uint64_t target = s.handed;
  if (s.written_out >= target) return;
  s.hurry = true;
  s.wake.notify_one();
  s.written.wait(lock, [&s, target] { return s.written_out >= target || s.owner == nullptr; });
}

bool LogWriter::HandOver(bool wide, const void* line, size_t bytes) {
  Shared& s = State();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.owner == nullptr) return false;
    const size_t frame = FrameSize(bytes);
    ++s.handed;
    if (s.dropped != 0 || s.used + frame > s.filling.size) {
      ++s.dropped;
      wake = !s.hurry;
      s.hurry = true;
    } else {
      FrameHeader header{static_cast<uint32_t>(bytes), wide ? 1u : 0u};
      char* at = s.filling.bytes.get() + s.used;
      std::memcpy(at, &header, sizeof header);
      std::memcpy(at + sizeof header, line, bytes);
      s.used += frame;
      if (s.sleeping) {
        s.sleeping = false;
        wake = true;
      } else if (!s.hurry && s.used > s.filling.size / 2) {
        s.hurry = true;
        wake = true;
      }
    }
  }
  if (wake) s.wake.notify_one();
  return true;
}
