// One HTTP request as the handlers see it, and the answer they fill in: the boundary between the
// request handlers and the HTTP library that serves them (HttpServer).
//
// Plain values: a request is complete (head and whole body) before any handler sees it, and is
// read by one handler thread at a time; the response is filled by that thread. The accessor names
// (get_header_value, get_param_value, set_content, matches) are the ones the handlers have always
// used, so a handler needs no change when the serving library does.
#pragma once

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;       // "GET", "POST", ...
  std::string path;         // percent-decoded, without the query string; never holds a NUL
  std::string remote_addr;  // the peer's address as text
  // Header names as sent; looked up without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::multimap<std::string, std::string> params;  // the decoded query string
  std::string body;
  // The route's captures when it was given as a pattern; matches[1] is the first group.
  std::smatch matches;

  bool has_header(const std::string& name) const;
  // The first value of the header, or "" when absent.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  // The first value of the query parameter, or "" when absent.
  std::string get_param_value(const std::string& name) const;
};

// Where a streamed answer's body goes, piece by piece, as it is made.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Queues the bytes for the client, waiting while much is queued already. False when the client
  // has gone or the request was cancelled: the producer should stop.
  virtual bool Write(std::string_view bytes) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  // When set, the body is made by this function instead (body stays empty): it runs on the request
  // thread after the head has gone out, and the client reads what it writes as it comes (chunked).
  // Returning ends the body; throwing cuts the answer off, so the client sees it incomplete.
  std::function<void(BodyWriter&)> stream;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string log_note;  // added to the request's log line; never a secret

  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
  void set_header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
  }
  void set_redirect(const std::string& location, int code) {
    status = code;
    set_header("Location", location);
  }
};
