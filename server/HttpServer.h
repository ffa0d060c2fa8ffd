// The HTTP(S) front of the server: an event-driven listener (libmicrohttpd on epoll) that reads
// requests without a thread per connection, and a pool of request threads that run the handlers.
//
// A slow or idle client costs a socket, never a thread: the event threads read heads and bodies
// as bytes arrive; only a complete request (head and whole body) goes to a request thread, while
// its connection is parked. Guards against clients that hold connections: a cap on connections
// per client address and in total (over a cap the connection is closed at once), a deadline for a
// request's head (from the connection's start, or from the end of the previous request on a kept
// connection) and one for its body; a connection past its deadline is cut.
//
// Framing the server answers itself, before any handler: a body over the route's limit is 413
// (read to its end and dropped, so the client sees the answer rather than a reset; a client that
// waits for "100 Continue" gets the 413 without sending it); Content-Length that is not a number
// or given twice with different values, Content-Length together with Transfer-Encoding, or a NUL
// (%00) in the path or query are 400; a multipart body is 415; a path over 4 KiB is 414. A request
// whose body ends early (the connection closes before Content-Length bytes or before the last
// chunk) never reaches a handler.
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

#include "Cancellation.h"
#include "HttpRouter.h"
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

 private:
  struct Connection;
  class Stream;
  enum class Phase { kHead, kBody, kWorking };

  friend struct MhdCallbacks;  // the C callbacks of libmicrohttpd, in the .cpp

  bool Handle(Connection& c, const char* method, const char* upload_data, size_t* upload_data_size);
  // Reads the head into c.request; 0 when it may go on to the body, else the status to answer.
  int ReadHead(Connection& c, const char* method, std::string* reason);
  bool Answer(Connection& c, bool close);
  void Work(Connection* c);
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
