#include "TrackerServer.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// A copy of the request with its body read through the route's content reader, or nothing after
// answering 413 when the body is larger than the server takes.
std::optional<httplib::Request> WithBody(const httplib::Request& request,
                                         const httplib::ContentReader& content,
                                         httplib::Response& response) {
  httplib::Request whole = request;
  whole.body.clear();
  // One allocation for the announced size instead of a doubling buffer copied on every growth; a
  // larger announcement is refused with 413 below, so it reserves nothing.
  const auto announced = request.get_header_value<uint64_t>("Content-Length");
  if (announced <= TrackerServer::kMaxBodyBytes) whole.body.reserve(announced);
  bool too_large = false;
  content([&whole, &too_large](const char* data, size_t length) {
    if (whole.body.size() + length > TrackerServer::kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    whole.body.append(data, length);
    return true;
  });
  if (too_large || announced > TrackerServer::kMaxBodyBytes) {
    response.status = 413;
    response.set_content("request body too large\n", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  return whole;
}

// One whole line per call, so lines of concurrent requests never interleave.
void LogLine(const std::string& line) {
  std::string out = line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
}

// The path arrives percent-decoded; a %0A in it must not start a forged log line.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::string UtcNow() {
  char text[32];
  time_t now = time(nullptr);
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  return text;
}

size_t ThreadCount(int configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  return std::max<size_t>(8, std::thread::hardware_concurrency());
}

}  // namespace

TrackerServer::TrackerServer(const ServerOptions& options, Store& store)
    : options_(options),
      sessions_(store, options.session_ttl_seconds),
      uploads_(store),
      queries_(store, options.session_ttl_seconds) {
  if (!options_.tls_cert.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
    if (!tls->is_valid()) {
      throw std::runtime_error("cannot load TLS certificate " + options_.tls_cert + " and key " +
                               options_.tls_key);
    }
    http_ = std::move(tls);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  Configure();
}

TrackerServer::~TrackerServer() = default;

void TrackerServer::Configure() {
  const size_t threads = ThreadCount(options_.threads);
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(kMaxBodyBytes);
  http_->set_keep_alive_max_count(100000);
  http_->set_tcp_nodelay(true);

  http_->set_logger([](const httplib::Request& request, const httplib::Response& response) {
    LogLine(UtcNow() + " " + request.remote_addr + " " + request.method + " " +
            Printable(request.path) + " " + std::to_string(response.status) + " in=" +
            (request.has_header("Content-Length") ? request.get_header_value("Content-Length")
                                                  : std::string("0")) +
            " out=" + std::to_string(response.body.size()));
  });
  http_->set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        LogLine(UtcNow() + " [ERROR] " + request.method + " " + Printable(request.path) + ": " +
                Printable(what));
        response.status = 500;
        response.set_content("internal error", "text/plain; charset=utf-8");
      });

  // The tracker posts with libcurl's default form content type. cpp-httplib refuses such bodies
  // over 8 KiB with 413 unless the route reads the body itself, so both POST routes take a content
  // reader; the 32 MiB payload limit above still applies.
  http_->Post("/tracker/service/get/session/",
              [this](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& content) {
                if (auto whole = WithBody(request, content, response)) {
                  sessions_.Handle(*whole, response);
                }
              });
  http_->Post("/tracker/service/put/event/",
              [this](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& content) {
                if (auto whole = WithBody(request, content, response)) {
                  uploads_.Handle(*whole, response);
                }
              });
  queries_.Register(*http_);

  // The app is opened as /tracker/webapp/?sessionToken=...; keep the query on the redirect.
  http_->Get("/tracker/webapp", [](const httplib::Request& request, httplib::Response& response) {
    std::string target = "/tracker/webapp/";
    std::string query;
    for (const auto& [key, value] : request.params) {
      query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(key) + "=" +
               httplib::detail::encode_query_param(value);
    }
    response.set_redirect(target + query, 301);
  });
  if (!http_->set_mount_point("/tracker/webapp/", options_.webapp)) {
    LogLine("quillmark-server: web app folder " + options_.webapp +
            " not found; /tracker/webapp/ answers 404");
  }
}

bool TrackerServer::Bind(std::string* error) {
  if (options_.listen_port == 0) {
    port_ = http_->bind_to_any_port(options_.listen_host);
    if (port_ <= 0) port_ = 0;
  } else if (http_->bind_to_port(options_.listen_host, options_.listen_port)) {
    port_ = options_.listen_port;
  }
  if (port_ == 0) {
    *error =
        "cannot listen on " + options_.listen_host + ":" + std::to_string(options_.listen_port);
    return false;
  }
  return true;
}

bool TrackerServer::Run() {
  if (stop_requested_) return true;
  LogLine(std::string("quillmark-server: listening on ") +
          (options_.tls_cert.empty() ? "http" : "https") + "://" + options_.listen_host + ":" +
          std::to_string(port_));
  bool ok = http_->listen_after_bind();
  return ok || stop_requested_;
}

void TrackerServer::Stop() {
  stop_requested_ = true;
  http_->stop();
}
