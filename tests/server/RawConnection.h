// A plain TCP connection to the server under test, for requests no HTTP client library would send
// (broken framing, slow heads, bodies cut short). Owns its socket; one test thread uses it.
#pragma once

#include <chrono>
#include <string>

class RawConnection {
 public:
  // Connects to 127.0.0.1:port, from `source` (another loopback address such as 127.0.0.2) when
  // given. connected() tells whether it worked.
  explicit RawConnection(int port, const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection refused them (closed or reset).
  bool Send(const std::string& bytes);
  // Reads one HTTP answer (head and Content-Length body) within `timeout`; its status, 0 when none
  // came. *body gets the body and *head the head (status line and headers) when given.
  int ReadStatus(std::chrono::milliseconds timeout, std::string* body = nullptr,
                 std::string* head = nullptr);
  // Whether the server closed the connection (end of stream or reset) within `timeout`; any
  // bytes that arrive meanwhile are dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the answer ReadStatus returned
};
