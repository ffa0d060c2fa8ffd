/*
 * Looks up a request's headers, scanned in order without regard to case, and its decoded query
 * parameters.
 */
#include "HttpMessage.h"

#include <strings.h>

bool HttpRequest::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string HttpRequest::get_header_value(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  // A header sent empty gives the same result; has_header tells them apart.
  return {};
}

std::string HttpRequest::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}
