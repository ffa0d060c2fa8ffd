// A real HTTP server on the loopback interface for tests that exercise the tracker's network code.
//
// It records every request it receives (method, path, headers, body byte for byte) and
// answers each one as scripted: a status with a body, a hang (the answer is held back until the
// server is told to release it or a time limit passes), or a dropped connection in the middle of
// the answer. Stop() closes the listening socket, so a connect to the port is refused until the
// server is started again on the same port.
//
// Threads: the server answers on its own worker threads. Every public member may be called from
// any thread; the recorded requests and the script are guarded by one internal mutex. A responder
// function runs on a worker thread without that mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; a repeated one: the last
    int remote_port = 0;  // the client's side of the connection: one per TCP connection

    // The value of header `name` (any case); empty when absent.
    std::string Header(const std::string& name) const;
  };

  struct Answer {
    enum class Kind { kReply, kHang, kDrop };
    Kind kind = Kind::kReply;
    int status = 200;
    std::string body;
    std::chrono::milliseconds hang_limit{0};
  };

  // Answers `status` with `body`.
  static Answer Reply(int status, std::string body = "");
  // Holds the answer back until ReleaseHangs(), Stop(), or `limit` has passed; then answers 200.
  static Answer Hang(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends a 200 status line and headers announcing a longer body than follows, writes
  // `partial_body`, and closes the connection.
  static Answer Drop(std::string partial_body = "partial");

  TestHttpServer();
  ~TestHttpServer();  // Stop()
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Listens on 127.0.0.1: on a free port when `port` is 0, else on that port (a restart after
  // Stop()). Returns false when the port cannot be bound. Recorded requests are kept.
  bool Start(int port = 0);
  // Releases hanging answers and closes the port; returns once the server threads have ended.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for SessionState::server_uri.
  std::string BaseUri() const;

  // How a request is answered: by the responder when one is set, else by the next queued answer,
  // else by the default answer (initially Reply(200)).
  void SetDefaultAnswer(Answer answer);
  void QueueAnswer(Answer answer);
  void SetResponder(std::function<Answer(const Request&)> responder);

  void ReleaseHangs();

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests have arrived; false when `limit` passes first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

 private:
  void Handle(const Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;                    // guarded by mutex_
  std::deque<Answer> queued_;                        // guarded by mutex_
  Answer default_answer_;                            // guarded by mutex_
  std::function<Answer(const Request&)> responder_;  // guarded by mutex_
  uint64_t release_generation_ = 0;                  // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_; no new hangs

  // Owned by the thread that calls Start()/Stop().
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
};
