// POST /tracker/service/put/event/: stores one upload envelope (with or without os_type and
// version) in one transaction and answers 200 only after the commit.
//
// Records that are neither "P" nor "FA" go to the rejects table with their raw text; a body that
// is not an envelope gets a 400 with a one-line reason. Any request thread, many at once.
#pragma once

#include "HttpMessage.h"
#include "Store.h"


class UploadHandler {
 public:
  explicit UploadHandler(Store& store) : store_(store) {}

  void Handle(const HttpRequest& request, HttpResponse& response);

 private:
  Store& store_;
};
