/*
 * Keeps the routes in one list and scans it in order, so the first whose method and path both fit
 * wins. AdmissionOf gives the body limit and head check before the body is read; Dispatch runs the
 * handler afterwards. Both choose through PathMatches, so the limit applied belongs to the handler
 * that runs.
 */
#include "HttpRouter.h"

void HttpRouter::Get(const std::string& pattern, Handler handler) {
  routes_.push_back(
      {"GET", "", std::regex(pattern), kDefaultBodyLimit, std::move(handler), nullptr});
}

void HttpRouter::Post(const std::string& pattern, size_t max_body_bytes, Handler handler,
                      HeadCheck check) {
  routes_.push_back(
      {"POST", "", std::regex(pattern), max_body_bytes, std::move(handler), std::move(check)});
}

void HttpRouter::GetPrefix(const std::string& prefix, Handler handler) {
  routes_.push_back({"GET", prefix, std::regex(), kDefaultBodyLimit, std::move(handler), nullptr});
}

bool HttpRouter::PathMatches(const Route& route, const std::string& path,
                             std::smatch* matches) const {
  // Plain text comparison: the prefix "/a" takes "/ab" as well as "/a/b".
  if (!route.prefix.empty()) return path.compare(0, route.prefix.size(), route.prefix) == 0;
  return std::regex_match(path, *matches, route.pattern);
}

HttpRouter::Admission HttpRouter::AdmissionOf(const std::string& method,
                                              const std::string& path) const {
  std::smatch matches;
  for (const Route& route : routes_) {
    if (route.method == method && PathMatches(route, path, &matches)) {
      // The check pointer leads into routes_, so adding a route later could leave it dangling.
      return {route.max_body_bytes, route.check ? &route.check : nullptr};
    }
  }
  return {};
}

void HttpRouter::Dispatch(HttpRequest& request, HttpResponse& response) const {
  bool other_method = false;
  std::smatch matches;
  for (const Route& route : routes_) {
    if (!PathMatches(route, request.path, &matches)) continue;
    if (route.method != request.method) {
      // Not final: a later route may still fit the method, and 405 is sent only when none does.
      other_method = true;
      continue;
    }
    // Matched again into the request's own object, so the captures refer to its path.
    if (route.prefix.empty()) std::regex_match(request.path, request.matches, route.pattern);
    route.handler(request, response);
    return;
  }
  response.status = other_method ? 405 : 404;
  response.set_content(other_method ? "method not allowed" : "not found",
                       "text/plain; charset=utf-8");
}
