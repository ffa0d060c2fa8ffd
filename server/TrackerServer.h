// The server's routes over the HTTP layer: session, upload, query API and web app, with the
// request log and a clean stop.
//
// Construct, Bind (which starts serving), then Run on one thread until Stop is called from any
// other thread (the signal watcher); Run returns once the requests in flight have been answered.
// One log line per request goes to standard error (see HttpServer).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "HashingPool.h"
#include "HttpRouter.h"
#include "HttpServer.h"
#include "QueryHandler.h"
#include "ServerOptions.h"
#include "SessionHandler.h"
#include "StaticFiles.h"
#include "Store.h"
#include "UploadHandler.h"

class TrackerServer {
 public:
  TrackerServer(const ServerOptions& options, Store& store);
  ~TrackerServer();

  // Binds the listening socket and starts serving. False with *error when the address cannot be
  // had (also when another server listens on it) or the TLS certificate or key cannot be loaded.
  bool Bind(std::string* error);
  int port() const { return http_.port(); }
  // Logs the address, then waits for Stop and lets the requests in flight finish.
  bool Run();
  // Any thread, any number of times; also before Run has started (Run then returns at once).
  void Stop();

  // Largest upload body taken; larger ones are answered 413.
  static constexpr size_t kMaxBodyBytes = 32u << 20;

 private:
  void AddRoutes();

  const ServerOptions options_;
  HashingPool hashing_;  // before sessions_, which checks passwords on it
  SessionHandler sessions_;
  UploadHandler uploads_;
  QueryHandler queries_;
  StaticFiles webapp_;
  HttpRouter router_;
  HttpServer http_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;  // guarded by stop_mutex_
};
