// A connection to the tracking server through libcurl, and the one request it carries at a time.
//
// A caller that posts again and again (the dispatcher's batches) keeps one: its connection, once
// open, carries the next request to the same server instead of a new one per request; one the
// server has closed meanwhile is noticed by libcurl and replaced. A request runs in two steps, so
// that its caller may work while the server answers: Send() returns once the request is written to
// the socket, Finish() waits for its end.
//
// Used through HttpTransport (PostRequest, StartPostRequest), which sets each request up.
// Ownership and threads: owned by one caller and used by one thread at a time. The handles, and
// with them the connection, are closed by the destructor; nothing is allocated before the first
// request. libcurl's global initialisation precedes the first Begin().
//
// libcurl's header stays out of this one (on Windows it brings in windows.h): its handles appear
// here as what they are to a caller, void pointers, and its result codes as int.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "session/HttpTransport.h"

struct curl_slist;

class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Begins a request, ending an earlier one that was not finished: returns the easy handle (a
  // CURL*) with libcurl's default options, its error buffer set to ErrorText()'s, and `headers`
  // (may be null) kept until the request ends; null when libcurl cannot make its handles.
  // Whatever else the caller's options point to must stay valid until Finish() returns.
  void* Begin(curl_slist* headers);
  // Ends the request begun with `result` instead of sending it: Finish() returns that.
  void Settle(const HttpPostResult& result);
  // Ends the request begun, unsent, as a transfer that failed with `code` (a CURLcode).
  void Fail(int code);
  // The headers given to Begin().
  curl_slist* Headers() const { return headers_.get(); }
  // Sends the request set up since Begin(): returns once its `body_bytes` of body are written to
  // the socket or the request has ended, whichever comes first.
  void Send(size_t body_bytes);
  // Waits for the end of the request. A settled result as given; else the HTTP status, and
  // libcurl's code for the transfer in *code (a CURLcode; CURLE_OK: an answer came).
  HttpPostResult Finish(int* code);
  // The error text libcurl left for the last request (may be empty).
  const char* ErrorText() const { return error_; }

 private:
  static constexpr size_t kErrorSize = 256;  // libcurl's CURL_ERROR_SIZE
  struct EasyDeleter {
    void operator()(void* handle) const;
  };
  struct MultiDeleter {
    void operator()(void* handle) const;
  };
  struct SlistDeleter {
    void operator()(curl_slist* list) const;
  };

  // One round of libcurl's work on the request; true once it has ended (result in code_).
  bool Step();
  // Detaches the request and puts the easy handle back to its defaults; the connection stays.
  void End();

  // The multi handle holds the connection cache: it outlives every request. Declared first, so
  // that it is closed last.
  std::unique_ptr<void, MultiDeleter> multi_;
  std::unique_ptr<void, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;  // the running request's
  char error_[kErrorSize] = {0};
  bool attached_ = false;  // the easy handle is in the multi handle
  bool ended_ = false;     // the request has ended; its code is code_
  int code_ = 0;           // a CURLcode
  std::optional<HttpPostResult> settled_;
};
