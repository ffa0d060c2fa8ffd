/*
 * Opens a blocking loopback TCP connection and parses just enough HTTP to take one answer at a
 * time. The constructor sets fd_ only once every step has succeeded, so connected() should be
 * checked before sending or reading. ReadStatus keeps the bytes past an answer in pending_ for its
 * next call, while ClosedWithin reads the socket alone. Both hold one deadline across all their
 * waits, so a slow trickle of bytes does not extend the time-out.
 */
#include "RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket to be readable until `deadline`; false on time-out.
bool WaitReadable(int fd, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait without limit.
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left)) > 0;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // process. A send may take only part of the bytes, hence the loop.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int RawConnection::ReadStatus(std::chrono::milliseconds timeout, std::string* body,
                              std::string* head_out) {
  const auto deadline = Clock::now() + timeout;
  std::string in = std::move(pending_);
  pending_.clear();
  char buffer[65536];
  for (;;) {
    // Looked for before any read, since pending_ may already hold a whole answer.
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = in.substr(0, head_end);
      size_t length = 0;
      // The leading line break makes the name match only at the start of a header line. Without
      // either spelling the length stays 0.
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        size_t at = head.find(name);
        if (at != std::string::npos)
          length = std::strtoul(head.c_str() + at + strlen(name), nullptr, 10);
      }
      if (in.size() >= head_end + 4 + length) {
        if (body) *body = in.substr(head_end + 4, length);
        if (head_out) *head_out = head;
        pending_ = in.substr(head_end + 4 + length);
        // "HTTP/1.1 404 Not Found" has its code at offset 9, so atoi gives 404.
        if (in.compare(0, 9, "HTTP/1.1 ") != 0 && in.compare(0, 9, "HTTP/1.0 ") != 0) return 0;
        return std::atoi(in.c_str() + 9);
      }
    }
    if (!WaitReadable(fd_, deadline)) return 0;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    in.append(buffer, static_cast<size_t>(n));
  }
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (WaitReadable(fd_, deadline)) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}
