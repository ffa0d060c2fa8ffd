// GET /tracker/api/...: the JSON reads of the web app (documented in server/API.md).
//
// Every request needs the token of a live session (Authorization: Bearer, or the sessionToken
// query parameter), else 401; a session that is not the caller's is a 404 like one that does not
// exist. Any request thread, many at once; store failures propagate as StoreError (500).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HttpMessage.h"
#include "HttpRouter.h"
#include "Store.h"


class QueryHandler {
 public:
  QueryHandler(Store& store, int64_t session_ttl_seconds)
      : store_(store), session_ttl_seconds_(session_ttl_seconds) {}

  // Adds the routes under /tracker/api/ to the server.
  void Register(HttpRouter& server);

 private:
  std::optional<SessionRow> Authorize(const HttpRequest& request);
  void Me(const SessionRow& caller, const HttpRequest& request, HttpResponse& response);
  void Sessions(const SessionRow& caller, const HttpRequest& request,
                HttpResponse& response);
  void Session(const SessionRow& caller, const HttpRequest& request,
               HttpResponse& response);
  void Trees(const SessionRow& caller, const HttpRequest& request,
             HttpResponse& response);
  void Tree(const SessionRow& caller, const HttpRequest& request, HttpResponse& response);
  void Files(const SessionRow& caller, const HttpRequest& request,
             HttpResponse& response);
  // The caller's session with id matches[1], or nothing (and a 400/404 already set).
  std::optional<int32_t> OwnedSid(const SessionRow& caller, const HttpRequest& request,
                                  HttpResponse& response);

  Store& store_;
  const int64_t session_ttl_seconds_;
};
