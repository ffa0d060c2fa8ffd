// How delivery goes during one run: what the server accepted, what went to the spool, what was
// re-sent and what was lost, and whether the server is failing; told to the page as it changes.
//
// Page messages ("addLog", to the page given at construction when there is one):
//   {"type": "delivery", "data": {"state": "ok"|"failing", "sent": A, "spooled": B, "resent": C,
//    "lost": D, ["missed": E, "missed_kinds": "...",] "since": "YYYY-MM-DD HH:MM:SS"}}
//     at once when the state changes, otherwise at most once a second while the counts change,
//     and once more by Flush for whatever has not been told yet. "failing" while the last post
//     was kept for later (no answer, a time-out, or an answer that does not refuse the batch:
//     5xx, 401, 404, ...); "since" is the local time of the first failure of that outage, ""
//     while "ok". "missed" counts the events the source lost before they became records,
//     "missed_kinds" says why ("3 ring buffer full, 1 malformed record"); both only once the
//     source has missed any.
//   {"type": "eventlog", "data": {"error": "spool", "lost": N, "total_lost": M}}
//     at once for every batch that could be neither posted nor spooled.
// Texts hold integers and a time of digits only, so no locale can change them.
//
// Thread: the dispatcher thread; after the loop has returned, the thread that frees the
// dispatcher. Never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "dispatch/EventPost.h"
#include "dispatch/RunTotals.h"
#include "tracking/MissedEvents.h"

class PageMessenger;

class DeliveryReport {
 public:
  using Clock = std::chrono::steady_clock;

  // page: where the messages go (null: nowhere); missed: the run's count of events its source lost
  // (null: none). Both must outlive the object.
  explicit DeliveryReport(PageMessenger* page = nullptr, const MissedEvents* missed = nullptr)
      : page_(page), missed_(missed) {}

  // The outcome of one post; a post that was not made (the stop's budget spent) is no outcome.
  // An answer that keeps batches for later logs an error naming the address and the status, once
  // until another status comes or a post is accepted.
  void PostAnswered(const PostResult& result);
  void Sent(int64_t records) { Count(totals_.sent, records); }
  void Resent(int64_t records) { Count(totals_.resent, records); }
  void Spooled(int64_t records) { Count(totals_.spooled, records); }
  void Refused(int64_t records) { Count(totals_.refused, records); }
  // Records that could be neither posted nor spooled: logged as an error and told to the page.
  void Lost(int64_t records);

  // Tells the page about counts that changed when a second has passed since the last message.
  void Tick();
  // Tells the page whatever it has not been told yet.
  void Flush();

  bool failing() const { return failing_; }
  // The counts of delivery; processes and file records are left 0.
  const RunTotals& totals() const { return totals_; }

 private:
  void Count(int64_t& counter, int64_t records);
  // Marks the counts changed when the source has missed more events since the last message.
  void NoteMissed();
  void Send();
  void ToPage(const std::string& text);

  PageMessenger* const page_;
  const MissedEvents* const missed_;
  uint64_t missed_told_ = 0;  // the missed total of the last message
  RunTotals totals_;
  bool failing_ = false;
  std::string since_;        // local time of the first failure of the outage under way
  bool unsent_ = false;      // something changed since the last delivery message
  int32_t held_status_ = 0;  // the status last logged as holding batches back; 0: none since a 200
  Clock::time_point last_sent_{};
};
