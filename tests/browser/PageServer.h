// A loopback HTTP server for the window tests: serves test pages, answers the session endpoint
// the way the tracking server does, accepts event uploads, and records every session request.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace window_test {

class PageServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port it picks).
  explicit PageServer(int port = 0);
  ~PageServer();

  std::string Url(const std::string& path) const;
  // Serves `content` at `path` (GET), as HTML unless another type is given.
  void AddPage(const std::string& path, const std::string& content,
               const std::string& type = "text/html; charset=utf-8");
  // The plain-text answer to a login or extend whose password is `password` ("3" otherwise).
  void SetSessionAnswer(const std::string& password, const std::string& answer);
  // The bodies posted to the session endpoint so far, in order.
  std::vector<std::string> SessionRequests() const;
  // While held, a session request is recorded and then left unanswered until the hold ends: a
  // server that hangs.
  void HoldSessionRequests(bool hold);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // content, type; mutex_
  std::map<std::string, std::string> session_answers_;  // guarded by mutex_
  std::vector<std::string> session_requests_;           // guarded by mutex_
  bool hold_ = false;                                   // guarded by mutex_
  std::condition_variable released_;                    // signalled when hold_ clears
};

}  // namespace window_test
