#include "eventlog/EventFieldScanner.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QM_SCAN_X86 1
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

// Equality of n units at p with a literal, in 64-bit steps (n is a constant at every call, so the
// loop unrolls into a few compares).
inline bool Equal(const char16_t* p, const char16_t* literal, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t a, b;
    std::memcpy(&a, p + i, sizeof(a));
    std::memcpy(&b, literal + i, sizeof(b));
    if (a != b) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != literal[i]) return false;
  }
  return true;
}

// Whether unit c after a '<' may begin a start text: <Data, or while `all` also <EventID> and
// <TimeCreated.
template <bool all>
inline bool MayStartTag(char16_t c) {
  return c == u'D' || (all && (c == u'E' || c == u'T'));
}

// Bit i set when p[i] is NUL, or a '<' that may begin a start text (see MayStartTag), for the 16
// units at p; reads p[0..16].
template <bool all>
inline uint32_t CandidateMask(const char16_t* p) {
#if defined(QM_SCAN_X86)
  const __m128i open = _mm_set1_epi16(static_cast<short>(u'<'));
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_set1_epi16(static_cast<short>(u'D'));
  const __m128i e = _mm_set1_epi16(static_cast<short>(u'E'));
  const __m128i t = _mm_set1_epi16(static_cast<short>(u'T'));
  auto half = [&](const char16_t* q) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    __m128i tag = _mm_cmpeq_epi16(next, d);
    if (all) {
      tag = _mm_or_si128(tag, _mm_or_si128(_mm_cmpeq_epi16(next, e), _mm_cmpeq_epi16(next, t)));
    }
    return _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(x, open), tag), _mm_cmpeq_epi16(x, zero));
  };
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(half(p), half(p + 8))));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    bool hit = p[i] == u'\0' || (p[i] == u'<' && MayStartTag<all>(p[i + 1]));
    mask |= static_cast<uint32_t>(hit) << i;
  }
  return mask;
#endif
}

// The scan takes the text in chunks of 128 units: one mask of 32 bits per 32 units.
constexpr int kChunkMasks = 4;
constexpr ptrdiff_t kChunkUnits = 32 * kChunkMasks;

#if defined(QM_SCAN_X86)
// CandidateMask for the 32 units at p; reads p[0..32].
template <bool all>
__attribute__((target("avx2"))) inline uint32_t CandidateMask32(const char16_t* p) {
  const __m256i open = _mm256_set1_epi16(static_cast<short>(u'<'));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i d = _mm256_set1_epi16(static_cast<short>(u'D'));
  const __m256i e = _mm256_set1_epi16(static_cast<short>(u'E'));
  const __m256i t = _mm256_set1_epi16(static_cast<short>(u'T'));
  auto half = [&](const char16_t* q) __attribute__((target("avx2"), always_inline)) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
    __m256i tag = _mm256_cmpeq_epi16(next, d);
    if (all) {
      tag = _mm256_or_si256(
          tag, _mm256_or_si256(_mm256_cmpeq_epi16(next, e), _mm256_cmpeq_epi16(next, t)));
    }
    return _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi16(x, open), tag),
                           _mm256_cmpeq_epi16(x, zero));
  };
  // packs works per 128-bit lane; the permute puts the units back in text order.
  __m256i packed = _mm256_packs_epi16(half(p), half(p + 16));
  packed = _mm256_permute4x64_epi64(packed, 0xD8);
  return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

template <bool all>
__attribute__((target("avx2"))) void ChunkMasksAvx2(const char16_t* p, uint32_t* masks) {
  for (int i = 0; i < kChunkMasks; ++i) masks[i] = CandidateMask32<all>(p + 32 * i);
}
#endif

template <bool all>
void ChunkMasksSse2(const char16_t* p, uint32_t* masks) {
  for (int i = 0; i < kChunkMasks; ++i) {
    masks[i] = CandidateMask<all>(p + 32 * i) | CandidateMask<all>(p + 32 * i + 16) << 16;
  }
}

// The masks of one chunk, with the widest vectors the processor has.
template <bool all>
void ChunkMasks(const char16_t* p, uint32_t* masks) {
#if defined(QM_SCAN_X86)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    ChunkMasksAvx2<all>(p, masks);
    return;
  }
#endif
  ChunkMasksSse2<all>(p, masks);
}

// Bit i set when q[i] is `c` or NUL, for the 8 units at q; reads q[0..8).
inline uint32_t UnitOrNulMask8(const char16_t* q, char16_t c) {
#if defined(QM_SCAN_X86)
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(x, _mm_set1_epi16(static_cast<short>(c))),
                             _mm_cmpeq_epi16(x, _mm_setzero_si128()));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(hit, _mm_setzero_si128())));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 8; ++i) mask |= static_cast<uint32_t>(q[i] == c || q[i] == u'\0') << i;
  return mask;
#endif
}

// The first occurrence at or after `from` of an end text that begins with '<', or null when the
// text ends first. Values are short, but the path and command line run to dozens of units: eight
// units are looked at per step.
inline const char16_t* FindEndText(const char16_t* from, const char16_t* limit,
                                   const char16_t* literal, size_t n) {
  const char16_t* q = from;
  for (; limit - q >= 8; q += 8) {
    for (uint32_t mask = UnitOrNulMask8(q, u'<'); mask != 0; mask &= mask - 1) {
      const char16_t* c = q + __builtin_ctz(mask);
      if (*c == u'\0') return nullptr;
      if (static_cast<size_t>(limit - c) >= n && Equal(c, literal, n)) return c;
    }
  }
  for (; q < limit; ++q) {
    if (*q == u'\0') return nullptr;
    if (*q == u'<' && static_cast<size_t>(limit - q) >= n && Equal(q, literal, n)) return q;
  }
  return nullptr;
}

// The first "'/>" at or after `from` that lies wholly before `limit`, or null when a NUL comes
// first or there is none.
inline const char16_t* FindQuoteClose(const char16_t* from, const char16_t* limit) {
  const char16_t* q = from;
  // Every unit of a step of eight may begin the three-unit text while ten units remain.
  for (; limit - q >= 10; q += 8) {
    for (uint32_t mask = UnitOrNulMask8(q, u'\''); mask != 0; mask &= mask - 1) {
      const char16_t* c = q + __builtin_ctz(mask);
      if (*c == u'\0') return nullptr;
      if (c[1] == u'/' && c[2] == u'>') return c;
    }
  }
  for (; limit - q >= 3 && *q != u'\0'; ++q) {
    if (q[0] == u'\'' && q[1] == u'/' && q[2] == u'>') return q;
  }
  return nullptr;
}

// Whether the start text of `tag` begins at p, given that the <Data Name=' prefix (or, for the
// system tags, nothing) has been seen; n is a constant here, so the compare unrolls.
template <EventTag tag>
inline bool StartsWithTag(const char16_t* p, size_t avail, size_t known) {
  constexpr size_t n = kStartLen[Index(tag)];
  return avail >= n && Equal(p + known, kTagTexts[Index(tag)].start + known, n - known);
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
  // EventID and TimeCreated come first in a rendered event; once both are settled only <Data
  // starts are looked for.
  const char16_t* p = ScanBlocks<true>(text_);
  if (p != nullptr) ScanBlocks<false>(p);
}

// Each chunk gives a mask of the places where a start text may begin and of a NUL; each is looked
// at once, in text order. End texts are searched from their start texts, so closing tags need no
// look in this pass. Returns where the scan is to go on with <Data starts only, or null when it is
// over.
template <bool all>
const char16_t* EventFieldScanner::ScanBlocks(const char16_t* from) {
  const char16_t* chunk = from;
  for (; limit_ - chunk > kChunkUnits; chunk += kChunkUnits) {
    uint32_t masks[kChunkMasks];
    ChunkMasks<all>(chunk, masks);
    for (int i = 0; i < kChunkMasks; ++i) {
      for (uint32_t mask = masks[i]; mask != 0; mask &= mask - 1) {
        const char16_t* p = chunk + 32 * i + __builtin_ctz(mask);
        if (OnCandidate<all>(p)) return all ? p + 1 : nullptr;
        if (done_ == kStop) return nullptr;
      }
    }
  }
  for (; limit_ - chunk >= 17; chunk += 16) {
    for (uint32_t mask = CandidateMask<all>(chunk); mask != 0; mask &= mask - 1) {
      const char16_t* p = chunk + __builtin_ctz(mask);
      if (OnCandidate<all>(p)) return all ? p + 1 : nullptr;
      if (done_ == kStop) return nullptr;
    }
  }
  return ScanTail<all>(chunk);
}

// The last units, one by one.
template <bool all>
const char16_t* EventFieldScanner::ScanTail(const char16_t* from) {
  for (const char16_t* p = from; p < limit_; ++p) {
    if (*p != u'\0' && (*p != u'<' || p + 1 == limit_ || !MayStartTag<all>(p[1]))) continue;
    if (OnCandidate<all>(p)) return all ? p + 1 : nullptr;
    if (done_ == kStop) return nullptr;
  }
  return nullptr;
}

// Handles one candidate. Returns true when the scan is to go on past p in the other mode (the
// system tags are settled); sets done_ to kStop when it is over.
template <bool all>
__attribute__((always_inline)) inline bool EventFieldScanner::OnCandidate(const char16_t* p) {
  constexpr uint32_t kSystemTags = Bit(EventTag::kEventId) | Bit(EventTag::kTimeCreated);
  if (*p == u'\0') {  // the text ends at its first NUL
    done_ = kStop;
    return false;
  }
  if (all) {
    OnTagOpen(p);
  } else {
    OnDataOpen(p);  // only <D candidates come here
  }
  if ((done_ & needed_) == needed_) {
    done_ = kStop;
    return false;
  }
  return all && (found_ & kSystemTags) == kSystemTags;
}

inline void EventFieldScanner::Settle(EventTag tag, const char16_t* begin, const char16_t* end) {
  found_ |= Bit(tag);
  done_ |= Bit(tag);
  begin_[Index(tag)] = begin;
  end_[Index(tag)] = end;
}

__attribute__((always_inline)) inline void EventFieldScanner::OnTagOpen(const char16_t* p) {
  const size_t avail = static_cast<size_t>(limit_ - p);
  switch (p[1]) {
    case u'E': {
      constexpr EventTag tag = EventTag::kEventId;
      constexpr size_t n = kStartLen[Index(tag)];
      if ((found_ & Bit(tag)) != 0 || avail < n || !Equal(p, kTagTexts[Index(tag)].start, n)) {
        return;
      }
      Settle(tag, p + n, FindEndText(p + n, limit_, kEventIdEnd, Len(kEventIdEnd)));
      if (end_[Index(tag)] != nullptr) ResolveEventId();
      return;
    }
    case u'T': {
      constexpr EventTag tag = EventTag::kTimeCreated;
      constexpr size_t n = kStartLen[Index(tag)];
      if ((found_ & Bit(tag)) != 0 || avail < n || !Equal(p, kTagTexts[Index(tag)].start, n)) {
        return;
      }
      // The end text "'/>" holds no '<'; it lies a few dozen units on.
      const char16_t* end = FindQuoteClose(p + n, limit_);
      Settle(tag, p + n, end);
      return;
    }
    case u'D':
      OnDataOpen(p);
      return;
    default:
      return;
  }
}

__attribute__((always_inline)) inline void EventFieldScanner::OnDataOpen(const char16_t* p) {
  const size_t avail = static_cast<size_t>(limit_ - p);
  if (avail <= kDataPrefixLen || !Equal(p, kDataPrefix, kDataPrefixLen)) return;
  // The unit after the prefix tells which tag it may be; the rest of its start text is compared
  // with a length known here, so the compare unrolls.
  EventTag tag;
  bool starts;
  switch (p[kDataPrefixLen]) {
    case u'S':
      tag = EventTag::kSubjectUserName;
      starts = StartsWithTag<EventTag::kSubjectUserName>(p, avail, kDataPrefixLen);
      break;
    case u'N':
      if (avail > kDataPrefixLen + 10 && p[kDataPrefixLen + 10] == u'I') {
        tag = EventTag::kNewProcessId;
        starts = StartsWithTag<EventTag::kNewProcessId>(p, avail, kDataPrefixLen);
      } else {
        tag = EventTag::kNewProcessName;
        starts = StartsWithTag<EventTag::kNewProcessName>(p, avail, kDataPrefixLen);
      }
      break;
    case u'P':
      tag = EventTag::kProcessId;
      starts = StartsWithTag<EventTag::kProcessId>(p, avail, kDataPrefixLen);
      break;
    case u'C':
      tag = EventTag::kCommandLine;
      starts = StartsWithTag<EventTag::kCommandLine>(p, avail, kDataPrefixLen);
      break;
    case u'O':
      tag = EventTag::kObjectName;
      starts = StartsWithTag<EventTag::kObjectName>(p, avail, kDataPrefixLen);
      break;
    case u'A':
      tag = EventTag::kAccessMask;
      starts = StartsWithTag<EventTag::kAccessMask>(p, avail, kDataPrefixLen);
      break;
    default:
      return;
  }
  if (!starts || (found_ & Bit(tag)) != 0) return;
  Settle(tag, p + kStartLen[Index(tag)],
         FindEndText(p + kStartLen[Index(tag)], limit_, kDataEnd, Len(kDataEnd)));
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
