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

  // Answers any GET path under /tracker/api/.
  void Handle(const HttpRequest& request, HttpResponse& response);

  // Adds GET /tracker/api/... to the server, answered by Handle.
  void Register(HttpRouter& server);

 private:
  class Call;

  std::optional<SessionRow> Authorize(const HttpRequest& request);
  void Route(Call& call);
  void Me(Call& call);
  void Sessions(Call& call);
  void Session(Call& call, int32_t sid);
  void Trees(Call& call, int32_t sid);
  void Tree(Call& call, int32_t sid, int32_t ptgid);
  void Processes(Call& call, int32_t sid);
  void Files(Call& call, int32_t sid, int32_t pid);
  void FileUses(Call& call, int32_t sid);
  void Timeline(Call& call, int32_t sid);
  void Export(Call& call, int32_t sid);
  void Compare(Call& call);
  // Whether the session exists and is the caller's; else sets the 404.
  bool Owned(Call& call, int32_t sid);

  Store& store_;
  const int64_t session_ttl_seconds_;
};
