/*
 * Runs one HTTP transfer at a time through libcurl's multi interface. Begin() clears the last
 * outcome and hands out the easy handle; once the caller has set its options, Send() and Finish()
 * both drive the transfer through Step(), which records its end in ended_ and code_. A settled
 * result or a failure recorded beforehand skips the network.
 */
#include "session/HttpConnection.h"

#include <curl/curl.h>

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer holds libcurl's error text");

void HttpConnection::EasyDeleter::operator()(void* handle) const {
  curl_easy_cleanup(handle);
}

void HttpConnection::MultiDeleter::operator()(void* handle) const {
  curl_multi_cleanup(handle);
}

void HttpConnection::SlistDeleter::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

HttpConnection::HttpConnection() = default;

HttpConnection::~HttpConnection() {
  End();
}

void* HttpConnection::Begin(curl_slist* headers) {
  // Detaches a transfer still running before the next line frees the header list it points to.
  End();
  headers_.reset(headers);
  error_[0] = '\0';
  ended_ = false;
  code_ = CURLE_OK;
  settled_.reset();
  if (!multi_) multi_.reset(curl_multi_init());
  if (multi_ && !easy_) easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return nullptr;
  if (curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_) != CURLE_OK) return nullptr;
  return easy_.get();
}

void HttpConnection::Settle(const HttpPostResult& result) {
  settled_ = result;
}

void HttpConnection::Fail(int code) {
  ended_ = true;
  code_ = code;
}

void HttpConnection::Send(size_t body_bytes) {
  if (settled_ || ended_ || !easy_ || !multi_) return;
  if (!attached_) {
    const CURLMcode added = curl_multi_add_handle(multi_.get(), easy_.get());
    if (added != CURLM_OK) {
      ended_ = true;
      code_ = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      return;
    }
    attached_ = true;
  }
  // A request on an open connection is written in the first round; a new connection takes a few
  // rounds to open first.
  while (!Step()) {
    curl_off_t sent = 0;
    // With a 500-byte body, rounds that report 0 bytes sent while the connection opens keep
    // looping; the round that reports 500 returns.
    if (curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent >= static_cast<curl_off_t>(body_bytes)) {
      return;
    }
    // The request's own time limits shorten this wait (libcurl keeps them as internal timeouts).
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
}

HttpPostResult HttpConnection::Finish(int* code) {
  *code = CURLE_OK;
  if (settled_) {
    const HttpPostResult result = *settled_;
    End();
    return result;
  }
  if (!ended_ && !attached_) Send(0);
  while (!ended_ && !Step()) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  HttpPostResult result;
  *code = code_;
  long status = 0;
  // An answer such as 404 still ends with CURLE_OK and gives status 404; a failed transfer leaves
  // 0.
  if (code_ == CURLE_OK &&
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    result.status = static_cast<int32_t>(status);
  }
  // The abort code comes from the progress callback, which HttpTransport sets to end transfers
  // once the stop's budget is spent.
  result.timed_out = code_ == CURLE_OPERATION_TIMEDOUT || code_ == CURLE_ABORTED_BY_CALLBACK;
  End();
  return result;
}

bool HttpConnection::Step() {
  if (ended_) return true;
  int running = 0;
  const CURLMcode performed = curl_multi_perform(multi_.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      ended_ = true;
      code_ = message->data.result;
    }
  }
  // A result already read from the queue takes precedence over an error of the multi handle.
  if (!ended_ && performed != CURLM_OK) {
    ended_ = true;
    code_ = performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  return ended_;
}

void HttpConnection::End() {
  if (attached_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }
  // The options point into the finished request's caller (body, response text): back to the
  // defaults, keeping the connection.
  if (easy_) curl_easy_reset(easy_.get());
  // Freed last: libcurl does not copy the list, so the easy handle must have let go of it.
  headers_.reset();
}
