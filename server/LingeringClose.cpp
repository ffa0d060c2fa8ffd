/*
 * Half-closes the sockets given to Take, then lets one thread read and drop what their clients
 * still send, until the client closes, the time is up or too many bytes came. Take and Loop share
 * the socket map under mutex_, and an eventfd wakes the poll for a new socket or for the stop.
 */
#include "LingeringClose.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

LingeringClose::LingeringClose() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Loop(); });
}

LingeringClose::~LingeringClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  // Loop returns with its sockets still open, so they are closed here, after the join.
  for (const auto& [fd, socket] : sockets_) close(fd);
  close(wake_fd_);
}

void LingeringClose::Take(int fd) {
  // Ends the sending side only: the client sees the answer end while its own bytes can still be
  // read.
  shutdown(fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && sockets_.size() < kMaxSockets) {
      sockets_[fd] = Socket{std::chrono::steady_clock::now() + kLingerTime, 0};
      // Marks the socket as owned by the map; otherwise it is closed below without lingering.
      fd = -1;
    }
  }
  if (fd >= 0) {
    close(fd);
    return;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void LingeringClose::Loop() {
  std::vector<pollfd> polled;
  static thread_local char buffer[64 << 10];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::steady_clock::duration(kLingerTime);
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (auto it = sockets_.begin(); it != sockets_.end();) {
        // Bytes are checked once per pass, so a socket may exceed kLingerBytes by up to one
        // buffer.
        if (now >= it->second.until || it->second.read > kLingerBytes) {
          close(it->first);
          it = sockets_.erase(it);
          continue;
        }
        wait = std::min(wait, it->second.until - now);
        polled.push_back(pollfd{it->first, POLLIN, 0});
        ++it;
      }
    }
    // The cast rounds down: with 0.4 ms left, poll would get 0 and spin, so it gets 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    if (poll(polled.data(), polled.size(), static_cast<int>(ms)) < 0) continue;
    if (polled[0].revents != 0) {
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      auto it = sockets_.find(polled[i].fd);
      if (it == sockets_.end()) continue;
      const ssize_t n = recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        it->second.read += static_cast<uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The client has closed its side (or the socket failed): nothing is left unread.
        close(it->first);
        sockets_.erase(it);
      }
    }
  }
}
