// Finds, in one pass over a rendered event, the values the decoder reads: for each tag, the text
// between the first occurrence of its start text and the first occurrence of its end text after
// it, exactly as a separate search per tag from the start of the text would give them.
//
// The text is UTF-16; it ends at `length` units or at its first NUL, whichever comes first. The
// scanner keeps pointers into the caller's text, which must outlive it. Not shared; one per call.
#pragma once

#include <cstddef>
#include <cstdint>

enum class EventTag : int {
  kEventId,
  kTimeCreated,
  kSubjectUserName,
  kNewProcessId,
  kNewProcessName,
  kProcessId,
  kCommandLine,
  kObjectName,
  kAccessMask,
};
constexpr int kEventTagCount = 9;

// The literal start and end texts of each tag, as the platform's renderer writes them.
struct EventTagText {
  const char16_t* start;
  const char16_t* end;
};
const EventTagText& TagText(EventTag tag);

class EventFieldScanner {
 public:
  enum class Scope {
    kEventTags,  // stop as soon as the tags the event's id needs are all found
    kAllTags,    // find every tag (for checks against a per-tag search)
  };

  EventFieldScanner(const char16_t* text, size_t length, Scope scope = Scope::kEventTags);

  // The value of `tag`: true with [*begin, *end) when both its start and end text were found.
  // Under kEventTags only the tags of the event's id (and the id itself) are reliable.
  bool Find(EventTag tag, const char16_t** begin, const char16_t** end) const;

  // The event id when its value is exactly one of the texts the decoder routes, else 0.
  uint32_t RoutedEventId() const { return routed_id_; }

 private:
  void Scan(Scope scope);
  template <bool all>
  const char16_t* ScanBlocks(const char16_t* from);
  template <bool all>
  const char16_t* ScanTail(const char16_t* from);
  template <bool all>
  bool OnCandidate(const char16_t* p);
  // Settles the tag whose start text begins at the '<' at p, if any, with its end.
  void OnTagOpen(const char16_t* p);
  // The same for a '<' followed by 'D'.
  void OnDataOpen(const char16_t* p);
  // Records the value of a tag (end null: its end text is missing).
  void Settle(EventTag tag, const char16_t* begin, const char16_t* end);
  void ResolveEventId();

  const char16_t* text_;
  const char16_t* limit_;  // one past the last unit the scan may read
  const char16_t* begin_[kEventTagCount] = {};
  const char16_t* end_[kEventTagCount] = {};
  uint32_t found_ = 0;  // bit per tag: start text found
  uint32_t done_ = 0;   // bit per tag: end text found or known missing; kStop when over
  static constexpr uint32_t kStop = ~0u;
  uint32_t needed_ = 0;  // tags the scan must settle before it may stop
  uint32_t routed_id_ = 0;
};
