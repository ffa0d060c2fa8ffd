// The routes of the server: which handler answers a method and path, and how large a body each
// route takes.
//
// Filled once before serving (Get, Post, Prefix), then read by any number of threads at once
// (BodyLimit, Dispatch), which only read it. A pattern is an ECMAScript regular expression that
// must match the whole path; routes are tried in the order they were added. Handlers run on the
// server's request threads and may throw: HttpServer answers an escaping exception with a 500.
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

  // Largest body of a route that names none (the GET routes take no body worth reading).
  static constexpr size_t kDefaultBodyLimit = 64u << 10;

  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, size_t max_body_bytes, Handler handler);
  // Every GET path that starts with `prefix` (tried after the patterns added before it).
  void GetPrefix(const std::string& prefix, Handler handler);

  // The body limit of the route that would answer, kDefaultBodyLimit when none would.
  size_t BodyLimit(const std::string& method, const std::string& path) const;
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
  };
  bool PathMatches(const Route& route, const std::string& path, std::smatch* matches) const;

  std::vector<Route> routes_;
};
