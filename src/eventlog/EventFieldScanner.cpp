#include "eventlog/EventFieldScanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t Len(const char16_t* s) {
  size_t n = 0;
  while (s[n] != u'\0') ++n;
  return n;
}

constexpr EventTagText kTagTexts[kEventTagCount] = {
    {u"<EventID>", u"</EventID>"},
    {u"<TimeCreated SystemTime='", u"'/>"},
    {u"<Data Name='SubjectUserName'>", u"</Data>"},
    {u"<Data Name='NewProcessId'>", u"</Data>"},
    {u"<Data Name='NewProcessName'>", u"</Data>"},
    {u"<Data Name='ProcessId'>", u"</Data>"},
    {u"<Data Name='CommandLine'>", u"</Data>"},
    {u"<Data Name='ObjectName'>", u"</Data>"},
    {u"<Data Name='AccessMask'>", u"</Data>"},
};

constexpr size_t kStartLen[kEventTagCount] = {
    Len(kTagTexts[0].start), Len(kTagTexts[1].start), Len(kTagTexts[2].start),
    Len(kTagTexts[3].start), Len(kTagTexts[4].start), Len(kTagTexts[5].start),
    Len(kTagTexts[6].start), Len(kTagTexts[7].start), Len(kTagTexts[8].start),
};

constexpr uint32_t Bit(EventTag tag) {
  return 1u << static_cast<int>(tag);
}
constexpr int Index(EventTag tag) {
  return static_cast<int>(tag);
}

constexpr uint32_t kAllTags = (1u << kEventTagCount) - 1;

constexpr uint32_t kTags4688 = Bit(EventTag::kTimeCreated) | Bit(EventTag::kSubjectUserName) |
                               Bit(EventTag::kNewProcessId) | Bit(EventTag::kNewProcessName) |
                               Bit(EventTag::kProcessId) | Bit(EventTag::kCommandLine);
constexpr uint32_t kTags4689 =
    Bit(EventTag::kTimeCreated) | Bit(EventTag::kSubjectUserName) | Bit(EventTag::kProcessId);
constexpr uint32_t kTags4663 = Bit(EventTag::kTimeCreated) | Bit(EventTag::kObjectName) |
                               Bit(EventTag::kAccessMask) | Bit(EventTag::kProcessId);

constexpr char16_t kDataPrefix[] = u"<Data Name='";
constexpr size_t kDataPrefixLen = Len(kDataPrefix);
constexpr char16_t kDataEnd[] = u"</Data>";
constexpr char16_t kEventIdEnd[] = u"</EventID>";

// The next '<' or NUL at or after p, or end. Rendered events hold a '<' every few dozen units, so
// the search reads eight units per step.
inline const char16_t* FindOpenOrNul(const char16_t* p, const char16_t* end) {
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi16(static_cast<short>(u'<'));
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, open), _mm_cmpeq_epi16(v, zero)));
    if (mask != 0) return p + (__builtin_ctz(static_cast<unsigned>(mask)) >> 1);
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    if (*p == u'<' || *p == u'\0') return p;
  }
  return end;
}

}  // namespace

const EventTagText& TagText(EventTag tag) {
  return kTagTexts[Index(tag)];
}

EventFieldScanner::EventFieldScanner(const char16_t* text, size_t length, Scope scope)
    : text_(text), limit_(text + length) {
  Scan(scope);
}

bool EventFieldScanner::Find(EventTag tag, const char16_t** begin, const char16_t** end) const {
  int i = Index(tag);
  if (end_[i] == nullptr) return false;
  *begin = begin_[i];
  *end = end_[i];
  return true;
}

void EventFieldScanner::Scan(Scope scope) {
  // Under kEventTags the scan may stop once the id is settled and every tag it needs is settled;
  // until the id is known, all tags are kept as needed.
  needed_ = scope == Scope::kAllTags ? kAllTags : kAllTags | (1u << kEventTagCount);
  const char16_t* p = text_;
  for (;;) {
    p = FindOpenOrNul(p, limit_);
    if (p == limit_ || *p == u'\0') break;
    OnTagOpen(p);
    if ((done_ & needed_) == needed_) return;
    ++p;
  }
}

void EventFieldScanner::OnTagOpen(const char16_t* p) {
  const size_t avail = static_cast<size_t>(limit_ - p);
  auto at = [p, avail](const char16_t* literal, size_t n) {
    return avail >= n && std::memcmp(p, literal, n * sizeof(char16_t)) == 0;
  };
  if (avail < 2) return;
  switch (p[1]) {
    case u'/': {
      constexpr size_t kDataEndLen = Len(kDataEnd);
      constexpr size_t kEventIdEndLen = Len(kEventIdEnd);
      if (pending_data_ != 0 && at(kDataEnd, kDataEndLen)) {
        for (uint32_t bits = pending_data_; bits != 0; bits &= bits - 1) {
          end_[__builtin_ctz(bits)] = p;
        }
        done_ |= pending_data_;
        pending_data_ = 0;
      } else if ((found_ & ~done_ & Bit(EventTag::kEventId)) != 0 &&
                 at(kEventIdEnd, kEventIdEndLen)) {
        end_[Index(EventTag::kEventId)] = p;
        done_ |= Bit(EventTag::kEventId);
        ResolveEventId();
      }
      return;
    }
    case u'E': {
      constexpr EventTag tag = EventTag::kEventId;
      constexpr size_t n = Len(kTagTexts[Index(tag)].start);
      if ((found_ & Bit(tag)) == 0 && at(kTagTexts[Index(tag)].start, n)) {
        found_ |= Bit(tag);
        begin_[Index(tag)] = p + n;
      }
      return;
    }
    case u'T': {
      constexpr EventTag tag = EventTag::kTimeCreated;
      constexpr size_t n = Len(kTagTexts[Index(tag)].start);
      if ((found_ & Bit(tag)) != 0 || !at(kTagTexts[Index(tag)].start, n)) return;
      found_ |= Bit(tag);
      done_ |= Bit(tag);
      begin_[Index(tag)] = p + n;
      // The end text "'/>" holds no '<', so it is searched here; it lies a few dozen units on.
      for (const char16_t* q = p + n; limit_ - q >= 3 && *q != u'\0'; ++q) {
        if (q[0] == u'\'' && q[1] == u'/' && q[2] == u'>') {
          end_[Index(tag)] = q;
          break;
        }
      }
      return;
    }
    case u'D': {
      if (avail <= kDataPrefixLen || !at(kDataPrefix, kDataPrefixLen)) return;
      EventTag tag;
      switch (p[kDataPrefixLen]) {
        case u'S':
          tag = EventTag::kSubjectUserName;
          break;
        case u'N':
          tag = avail > kDataPrefixLen + 10 && p[kDataPrefixLen + 10] == u'I'
                    ? EventTag::kNewProcessId
                    : EventTag::kNewProcessName;
          break;
        case u'P':
          tag = EventTag::kProcessId;
          break;
        case u'C':
          tag = EventTag::kCommandLine;
          break;
        case u'O':
          tag = EventTag::kObjectName;
          break;
        case u'A':
          tag = EventTag::kAccessMask;
          break;
        default:
          return;
      }
      const size_t n = kStartLen[Index(tag)];
      if ((found_ & Bit(tag)) != 0 || !at(kTagTexts[Index(tag)].start, n)) return;
      found_ |= Bit(tag);
      pending_data_ |= Bit(tag);
      begin_[Index(tag)] = p + n;
      return;
    }
    default:
      return;
  }
}

void EventFieldScanner::ResolveEventId() {
  const char16_t* b = begin_[Index(EventTag::kEventId)];
  const char16_t* e = end_[Index(EventTag::kEventId)];
  uint32_t tags = 0;
  if (e - b == 4 && b[0] == u'4' && b[1] == u'6') {
    if (b[2] == u'8' && b[3] == u'8') {
      routed_id_ = 4688, tags = kTags4688;
    } else if (b[2] == u'8' && b[3] == u'9') {
      routed_id_ = 4689, tags = kTags4689;
    } else if (b[2] == u'6' && b[3] == u'3') {
      routed_id_ = 4663, tags = kTags4663;
    }
  }
  // Under kAllTags needed_ stays as it was; under kEventTags it narrows to the id's own tags.
  if ((needed_ >> kEventTagCount) != 0) needed_ = tags | Bit(EventTag::kEventId);
}
