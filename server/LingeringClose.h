// The end of a connection that was answered before its body was read (a 401, 413 or 503 from the
// head): its socket is kept open a little longer and whatever the client still sends is read and
// dropped, at most kLingerTime and kLingerBytes, before it is closed. Closed at once with unread
// bytes, a socket is reset, and a client still sending its body would see the reset instead of
// the answer it has been sent.
//
// Take from any thread; one thread of its own drains the sockets; the destructor stops it and
// closes every socket it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class LingeringClose {
 public:
  static constexpr std::chrono::seconds kLingerTime{5};
  static constexpr uint64_t kLingerBytes = uint64_t{64} << 20;
  static constexpr size_t kMaxSockets = 1024;  // past it a socket is closed at once

  LingeringClose();
  ~LingeringClose();
  LingeringClose(const LingeringClose&) = delete;
  LingeringClose& operator=(const LingeringClose&) = delete;

  // Takes ownership of `fd` (a connected socket whose answer has been sent): no more is sent on
  // it, and it is closed once the client has closed its side or a limit is reached.
  void Take(int fd);

 private:
  struct Socket {
    std::chrono::steady_clock::time_point until;
    uint64_t read = 0;
  };
  void Loop();

  int wake_fd_ = -1;  // an eventfd: a new socket, or the stop
  std::mutex mutex_;
  std::map<int, Socket> sockets_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
};
