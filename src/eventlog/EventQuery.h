// The event filter of a subscription: the subset of the platform's XPath query language the tracker
// uses, "Event/System[EventID=N or EventID=M ...]" (blanks allowed around the parts). Immutable
// after Parse; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class EventQuery {
 public:
  // The filter of `query`, or nothing when the text is not of the form above (the subscription
  // then fails as a query the platform rejects).
  static std::optional<EventQuery> Parse(std::string_view query);

  bool Accepts(uint32_t event_id) const { return ids_.count(event_id) != 0; }
  // Reads the EventID element of an event's UTF-8 XML text. An event without one, or whose id is
  // not a plain decimal number, is not accepted.
  bool AcceptsXml(std::string_view xml) const;

  const std::set<uint32_t>& ids() const { return ids_; }

 private:
  std::set<uint32_t> ids_;
};
