// The HTTP(S) front of quillmark-server: routes, static web app, request log, clean stop.
//
// Construct, Bind, then Run on one thread until Stop is called from any other thread (the signal
// watcher); Run returns once the requests in flight have been answered. One log line per request
// goes to standard error: method, path (never the query string, which may carry a token), status
// and body size; never a body, password or token.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "QueryHandler.h"
#include "ServerOptions.h"
#include "SessionHandler.h"
#include "Store.h"
#include "UploadHandler.h"

namespace httplib {
class Server;
}

class TrackerServer {
 public:
  // Throws std::runtime_error when the TLS certificate or key cannot be loaded.
  TrackerServer(const ServerOptions& options, Store& store);
  ~TrackerServer();

  // Binds the listening socket. False with *error when the address cannot be bound.
  bool Bind(std::string* error);
  int port() const { return port_; }
  // Serves until Stop; false when serving failed.
  bool Run();
  // Any thread, any number of times; also before Run has started (Run then returns at once).
  void Stop();

  // Largest request body taken; larger ones are answered 413.
  static constexpr size_t kMaxBodyBytes = 32u << 20;

 private:
  void Configure();

  const ServerOptions options_;
  SessionHandler sessions_;
  UploadHandler uploads_;
  QueryHandler queries_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::atomic<bool> stop_requested_{false};
};
