#include "StaticFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char* ContentType(const std::string& extension) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

// The app's own files are the only source of scripts, styles and requests; no page may frame it
// (clickjacking), the browser may not guess a type other than the one sent, and the page's address,
// which carries the session token, is never sent on as a referrer.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void AddSecurityHeaders(HttpResponse& response) {
  response.set_header("Content-Security-Policy", kContentSecurityPolicy);
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
}

void NotFound(HttpResponse& response) {
  response.status = 404;
  response.set_content("not found", "text/plain; charset=utf-8");
}

}  // namespace

StaticFiles::StaticFiles(const std::string& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  root_ = ec ? folder : canonical.string();
}

void StaticFiles::Serve(const std::string& relative_path, HttpResponse& response) const {
  AddSecurityHeaders(response);
  std::string relative = relative_path.empty() || relative_path.back() == '/'
                             ? relative_path + "index.html"
                             : relative_path;
  const fs::path wanted(relative);
  if (wanted.is_absolute()) return NotFound(response);
  for (const auto& part : wanted) {
    if (part == "..") return NotFound(response);
  }
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(root_) / wanted, ec);
  if (ec || !fs::is_regular_file(file, ec)) return NotFound(response);
  // Inside the folder after every link is resolved.
  const std::string text = file.string();
  if (text.compare(0, root_.size(), root_) != 0 || text.size() <= root_.size() ||
      text[root_.size()] != '/') {
    return NotFound(response);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return NotFound(response);
  std::ostringstream content;
  content << in.rdbuf();
  response.set_content(content.str(), ContentType(file.extension().string()));
}
