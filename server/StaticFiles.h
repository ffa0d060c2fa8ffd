// The web app's files, served read-only from one folder.
//
// Serve answers a path below the folder (the part after the route's prefix; "" means index.html)
// with the file's bytes and a content type from its extension. A path with a ".." segment, one
// that leads outside the folder (through a link, too), or one that names no regular file is a 404.
// Every answer carries a strict Content-Security-Policy (scripts, styles and requests from the
// app's own origin only, no framing), X-Frame-Options: DENY, X-Content-Type-Options: nosniff and
// Referrer-Policy: no-referrer; the app's pages therefore hold no inline script or handler.
// Any thread, any number at once; the folder is read on every request, so an updated web app is
// served without a restart.
#pragma once

#include <string>

#include "HttpMessage.h"

class StaticFiles {
 public:
  explicit StaticFiles(const std::string& folder);

  void Serve(const std::string& relative_path, HttpResponse& response) const;

 private:
  std::string root_;  // canonical form of the folder
};
