/*
 * Turns the subscription's query text into a set of event ids and tests events against it. Parse
 * eats the text from the front through small helpers that shorten one string_view, and it gives
 * nothing unless the whole text fits. AcceptsXml finds the id in an event's XML by plain text
 * search and reads it with the same number helper.
 */
#include "eventlog/EventQuery.h"

namespace {

void SkipBlanks(std::string_view& s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
}

bool Take(std::string_view& s, std::string_view word) {
  SkipBlanks(s);
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

// A decimal number that fits in 32 bits, after optional blanks.
std::optional<uint32_t> TakeNumber(std::string_view& s) {
  SkipBlanks(s);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    // Checked at each digit, so n is below 2^32 before the next multiplication and the 64-bit sum
    // cannot wrap; 4294967296 is refused.
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return static_cast<uint32_t>(n);
}

}  // namespace

std::optional<EventQuery> EventQuery::Parse(std::string_view query) {
  EventQuery result;
  if (!Take(query, "Event/System[")) return std::nullopt;
  do {
    if (!Take(query, "EventID") || !Take(query, "=")) return std::nullopt;
    std::optional<uint32_t> id = TakeNumber(query);
    if (!id) return std::nullopt;
    result.ids_.insert(*id);
  } while (Take(query, "or "));
  if (!Take(query, "]")) return std::nullopt;
  SkipBlanks(query);
  if (!query.empty()) return std::nullopt;
  return result;
}

bool EventQuery::AcceptsXml(std::string_view xml) const {
  constexpr std::string_view kStart = "<EventID>";
  size_t start = xml.find(kStart);
  if (start == std::string_view::npos) return false;
  std::string_view rest = xml.substr(start + kStart.size());
  size_t end = rest.find("</EventID>");
  if (end == std::string_view::npos) return false;
  std::string_view digits = rest.substr(0, end);
  // TakeNumber skips leading blanks, so " 4688" has to be refused here; "4688x" fails below
  // because digits is not empty.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  std::optional<uint32_t> id = TakeNumber(digits);
  return id.has_value() && digits.empty() && Accepts(*id);
}
