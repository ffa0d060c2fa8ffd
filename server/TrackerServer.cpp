#include "TrackerServer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// One whole line per call, so lines of concurrent requests never interleave.
void LogLine(const std::string& line) {
  std::string out = line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
}

size_t ThreadCount(int configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  return std::max<size_t>(8, std::thread::hardware_concurrency());
}

// Two verifications at a time (2 × 64 MiB) and as many waiting: a flood of sign-ins holds at most
// four request threads, and never more than half of them, so uploads and queries keep the rest.
size_t HashingThreads(size_t request_threads) {
  return std::clamp<size_t>(request_threads / 4, 1, 2);
}

HttpServer::Limits LimitsOf(const ServerOptions& options) {
  HttpServer::Limits limits;
  limits.request_threads = ThreadCount(options.threads);
  limits.max_connections = options.max_connections;
  limits.max_connections_per_address = options.max_connections_per_address;
  limits.header_timeout_seconds = options.header_timeout_seconds;
  limits.body_timeout_seconds = options.body_timeout_seconds;
  limits.body_memory_bytes = static_cast<uint64_t>(options.max_body_memory_mib) << 20;
  return limits;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return !text->empty();
}

// For the redirect of the bare web app path: the query parameters written out again.
std::string EncodeQueryPart(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

TrackerServer::TrackerServer(const ServerOptions& options, Store& store)
    : options_(options),
      hashing_(HashingThreads(ThreadCount(options.threads)),
               HashingThreads(ThreadCount(options.threads))),
      sessions_(store, options.session_ttl_seconds, hashing_),
      uploads_(store, options.session_ttl_seconds, options.allow_anonymous_uploads),
      queries_(store, options.session_ttl_seconds),
      webapp_(options.webapp),
      http_(router_, LimitsOf(options), LogLine) {
  AddRoutes();
}

TrackerServer::~TrackerServer() = default;

void TrackerServer::AddRoutes() {
  router_.Post("/tracker/service/get/session/", SessionHandler::kMaxBodyBytes,
               [this](const HttpRequest& request, HttpResponse& response) {
                 sessions_.Handle(request, response);
               });
  router_.Post(
      "/tracker/service/put/event/", kMaxBodyBytes,
      [this](const HttpRequest& request, HttpResponse& response) {
        uploads_.Handle(request, response);
      },
      // Who may post is known from the head: a body nobody will take is never read.
      [this](const HttpRequest& request, HttpResponse& response) {
        return uploads_.Admit(request, response);
      });
  queries_.Register(router_);

  // The app is opened as /tracker/webapp/?sessionToken=...; keep the query on the redirect.
  router_.Get("/tracker/webapp", [](const HttpRequest& request, HttpResponse& response) {
    std::string query;
    for (const auto& [key, value] : request.params) {
      query += (query.empty() ? "?" : "&") + EncodeQueryPart(key) + "=" + EncodeQueryPart(value);
    }
    response.set_redirect("/tracker/webapp/" + query, 301);
  });
  static const std::string kWebapp = "/tracker/webapp/";
  router_.GetPrefix(kWebapp, [this](const HttpRequest& request, HttpResponse& response) {
    webapp_.Serve(request.path.substr(kWebapp.size()), response);
  });
}

bool TrackerServer::Bind(std::string* error) {
  std::string cert, key;
  if (!options_.tls_cert.empty() &&
      (!ReadFile(options_.tls_cert, &cert) || !ReadFile(options_.tls_key, &key))) {
    *error = "cannot load TLS certificate " + options_.tls_cert + " and key " + options_.tls_key;
    return false;
  }
  if (!http_.Listen(options_.listen_host, options_.listen_port, error)) return false;
  if (!http_.Start(cert, key, error)) {
    if (!cert.empty()) {
      *error = "cannot load TLS certificate " + options_.tls_cert + " and key " + options_.tls_key +
               ": " + *error;
    }
    return false;
  }
  return true;
}

bool TrackerServer::Run() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  if (!stop_requested_) {
    const bool v6 = options_.listen_host.find(':') != std::string::npos;
    LogLine(std::string("quillmark-server: listening on ") +
            (options_.tls_cert.empty() ? "http" : "https") + "://" +
            (v6 ? "[" + options_.listen_host + "]" : options_.listen_host) + ":" +
            std::to_string(port()));
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }
  lock.unlock();
  http_.Shutdown();
  return true;
}

void TrackerServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}
