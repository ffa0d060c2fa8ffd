// The routes of the server: which handler answers a method and path, and how large a body each
// route takes.
//
// Filled once before serving (Get, Post, Prefix), then read by any number of threads at once
// (BodyLimit, Dispatch), which only read it. A pattern is an ECMAScript regular expression that
// must match the whole path; routes are tried in the order they were added. Handlers run on the
// server's request threads and may throw: HttpServer answers an escaping exception with a 500.
//
// A POST route may also have a head check: it sees the request's head (method, path, headers,
// query; no body yet) on a request thread before any of the body is read, and may refuse the
// request with an answer of its own (an upload without a valid session token, say), so that a
// body nobody will take is never read. It may throw like a handler.
#pragma once

#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "HttpMessage.h"

class HttpRouter {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // True to go on and read the body; false with the answer filled in to refuse the request.
  using HeadCheck = std::function<bool(const HttpRequest&, HttpResponse&)>;

  // What the server needs to know of a request's route from its head alone.
  struct Admission {
    size_t max_body_bytes = kDefaultBodyLimit;
    const HeadCheck* check = nullptr;  // owned by the router; null when the route has none
  };

  // Largest body of a route that names none (the GET routes take no body worth reading).
  static constexpr size_t kDefaultBodyLimit = 64u << 10;

  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, size_t max_body_bytes, Handler handler,
            HeadCheck check = nullptr);
  // Every GET path that starts with `prefix` (tried after the patterns added before it).
  void GetPrefix(const std::string& prefix, Handler handler);

  // The body limit and head check of the route that would answer; kDefaultBodyLimit and no check
  // when none would.
  Admission AdmissionOf(const std::string& method, const std::string& path) const;
  // Runs the matching handler (setting request.matches); 404 when no route matches the path, 405
  // when routes match it for other methods only.
  void Dispatch(HttpRequest& request, HttpResponse& response) const;

 private:
  struct Route {
    std::string method;
    std::string prefix;  // set for prefix routes
    std::regex pattern;  // otherwise
    size_t max_body_bytes = kDefaultBodyLimit;
    Handler handler;
    HeadCheck check;
  };
  bool PathMatches(const Route& route, const std::string& path, std::smatch* matches) const;

  std::vector<Route> routes_;
};
