// The HTTP(S) front of the server: an event-driven listener (libmicrohttpd on epoll) that reads
// requests without a thread per connection, and a pool of request threads that run the handlers.
//
// A slow or idle client costs a socket, never a thread: the event threads read heads and bodies
// as bytes arrive; only a complete request (head and whole body) goes to a request thread, while
// its connection is parked. Guards against clients that hold connections: a deadline for a
// request's head (from the connection's start, or from the end of the previous request on a kept
// connection) and one for its body, past which a connection is cut; and a cap on connections per
// client address and in total. A connection over a cap is still taken, and its request answered
// 503 with Retry-After and the connection closed (one that sends no head within kOverCapHeadTime
// is closed). When a new connection would go over the cap in total, the connection that has
// waited longest for a head (a slow head, or a kept connection idle since its last answer), at
// least kEvictableAfter, is closed to make room first; only when there is none is the new one
// over the cap. Past the cap in total by a quarter (at least 64), connections wait in the
// listening socket's queue until one closes.
//
// Before a body is read, the head alone is answered, and the connection closed after the answer:
// a body announced over the route's limit is 413 at once (what the client still sends of it is
// read and dropped for a while after the answer, LingeringClose, so that it reads the answer
// rather than a reset); a route's head check may refuse (an
// upload without a valid session token is 401); a body that would overdraw the budget of memory
// for bodies in flight (Limits::body_memory_bytes, taken by the announced Content-Length, or
// chunk by chunk for a chunked body) is 503 with Retry-After. A chunked body that grows over the
// limit or the budget is read to its end and dropped before its 413 or 503. Other framing the
// server answers itself, before any handler: Content-Length that is not a number or given twice
// with different values, Content-Length together with Transfer-Encoding, or a NUL (%00) in the
// path or query are 400; a multipart body is 415; a path over 4 KiB is 414. A request whose body
// ends early (the connection closes before Content-Length bytes or before the last chunk) never
// reaches a handler.
//
// A GET request whose client closes its connection while the request is being worked on is
// cancelled (its Cancellation, which the stores watch), and so is every GET in flight when the
// server shuts down. An answer whose handler set HttpResponse::stream is sent as it is made, from a
// bounded buffer: the request thread that makes it waits while the client is slow to read.
//
// Threads: Listen and Start on one thread, then Shutdown from any thread (once). One log line per
// request goes to the log sink (from the event threads): time, client, method, path (never the
// query, which may carry a token), status, sizes and the handler's log note.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "BodyBudget.h"
#include "Cancellation.h"
#include "HttpRouter.h"
#include "LingeringClose.h"
#include "WorkerPool.h"

struct MHD_Daemon;
struct MHD_Connection;

class HttpServer {
 public:
  struct Limits {
    size_t request_threads = 8;
    unsigned event_threads = 2;
    unsigned max_connections = 1000;
    unsigned max_connections_per_address = 128;  // 0: no cap
    int header_timeout_seconds = 10;
    int body_timeout_seconds = 60;
    uint64_t body_memory_bytes = uint64_t{256} << 20;  // bodies in flight, all together
  };
  using LogSink = std::function<void(const std::string& line)>;

  // The router must outlive the server.
  HttpServer(const HttpRouter& router, const Limits& limits, LogSink log);
  ~HttpServer();  // Shutdown
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0 picks a free one). False with *error when the address
  // cannot be had, also when another process listens on it already.
  bool Listen(const std::string& host, int port, std::string* error);
  int port() const { return port_; }
  // Starts serving on the listening socket; with a certificate and key (PEM texts) over TLS
  // (kTlsPriorities; every answer then carries Strict-Transport-Security).
  // False with *error when it cannot start (an unusable certificate or key, for one).
  bool Start(const std::string& tls_cert_pem, const std::string& tls_key_pem, std::string* error);
  // Stops taking connections, cancels the reads in flight, lets the other requests in flight
  // finish (at most kShutdownGrace), then closes every connection.
  void Shutdown();

  static constexpr std::chrono::seconds kShutdownGrace{8};
  // GnuTLS priorities of the HTTPS server: TLS 1.2 and 1.3 only, and on TLS 1.2 only ephemeral
  // (EC)DH key exchange with AEAD ciphers, so every session key is forward secret.
  static constexpr const char* kTlsPriorities =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
      "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:%SERVER_PRECEDENCE";
  // The Retry-After of the 503s for a full body budget and for connections over a cap.
  static constexpr int kRetryAfterSeconds = 5;
  // How long a connection over a cap may take to send the head of the request it is refused.
  static constexpr std::chrono::seconds kOverCapHeadTime{2};
  // A connection waiting for a head is closed to make room for a new one only after this long.
  static constexpr std::chrono::seconds kEvictableAfter{1};

 private:
  struct Connection;
  class Stream;
  enum class Phase { kHead, kBody, kWorking };

  friend struct MhdCallbacks;  // the C callbacks of libmicrohttpd, in the .cpp

  bool Handle(Connection& c, const char* method, const char* upload_data, size_t* upload_data_size);
  // Reads the head into c.request; 0 when it may go on to the body, else the status to answer.
  int ReadHead(Connection& c, const char* method, std::string* reason);
  // Hands the head to the route's check on a request thread; the connection is parked meanwhile.
  bool CheckHead(Connection& c);
  // Takes the announced body from the budget and goes on to read it, or answers 503.
  bool AdmitBody(Connection& c);
  bool Answer(Connection& c, bool close);
  // Answers from the head and closes; a body on its way is left to lingering_ to drain.
  bool AnswerFromHead(Connection& c);
  void Work(Connection* c);
  // A new connection: over a cap or not, after closing a waiting one to make room when it can.
  // Under connections_mutex_.
  void AdmitConnectionLocked(Connection& c);
  void SetPhase(Connection& c, Phase phase);
  void CutLateConnections();

  const HttpRouter& router_;
  const Limits limits_;
  const LogSink log_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;  // set by Start, before any request
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<WorkerPool> workers_;
  BodyBudget body_budget_;
  LingeringClose lingering_;

  // Open connections, for the deadlines. Each Connection's phase fields are guarded by this too.
  std::mutex connections_mutex_;
  std::set<Connection*> connections_;  // guarded by connections_mutex_
  // Requests handed to the request threads and not yet answered and closed.
  size_t in_flight_ = 0;  // guarded by connections_mutex_
  std::condition_variable in_flight_done_;
  bool stopping_ = false;  // guarded by connections_mutex_
  std::condition_variable stop_;
  std::thread deadline_thread_;
};
