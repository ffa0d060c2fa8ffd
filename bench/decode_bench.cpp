// Events per second of DecodeEvent feeding a live EventTrackerHelper and EventDispatcher, side by
// side with the same extraction through a libxml2 DOM parse and with one memchr pass over the same
// buffers (the floor of reading every byte once).
//
// The input is a realistic mix of distinct rendered events shaped like the samples (90 % 4663,
// 5 % 4688, 5 % 4689), each in its own buffer as the renderer hands them over, and together far
// larger than the caches. Each variant is delivered through a subscription as the platform would,
// with the diagnostic log as the program has it: threshold 3, the writer thread running, standard
// error a real file. The clock the watched-process table retires by is the events' own time, so
// the records do not depend on the machine's speed; both decoding sides must produce the same
// records, pass after pass, or the benchmark fails. Every side runs the same number of passes.
// A fourth side hands the same events to the core typed, as the live source does (no XML), and
// must produce the same records too. A fifth gives them as the typed values the live Windows
// subscription renders (EvtRenderEventValues: numbers, a FILETIME and UTF-16 texts) through the
// typed front end (DecodeEventValues), records compared as well. The last lines are the ratios:
//   decode/libxml2 speedup: X.XX       (libxml2 time / decode time)
//   decode/memchr-pass fraction: X.XX  (memchr time / decode time)
//   track/memchr-pass fraction: X.XX   (memchr time over the events' XML / typed time)
//   values/decode speedup: X.XX        (decode time / typed-values time)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/DebugLog.h"
#include "common/JsonEscape.h"
#include "common/LogWriter.h"
#include "common/TimeStamp.h"
#include "dispatch/EventDispatcher.h"
#include "eventlog/EventDecoder.h"
#include "eventlog/EventLogger.h"
#include "eventlog/EventSamples.h"
#include "eventlog/EventValueDecoder.h"
#include "eventlog/TextConvert.h"
#include "platform/Platform.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/TrackedValues.h"
#include "tracking/TrackingRun.h"

namespace {

constexpr size_t kEventCount = 120000;
constexpr int kPasses = 5;                       // of every side
constexpr char kLogName[] = "decode_bench.log";  // beside the executable

// ---- Input
// ---------------------------------------------------------------------------------------

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", v);
  return buf;
}

std::string TimeText(uint64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "2026-03-02T%02u:%02u:%02u.%03u%04uZ",
                static_cast<unsigned>(9 + ms / 3600000 % 24),
                static_cast<unsigned>(ms / 60000 % 60), static_cast<unsigned>(ms / 1000 % 60),
                static_cast<unsigned>(ms % 1000), static_cast<unsigned>(ms * 7919 % 10000));
  return buf;
}

// The rendered events and each one's time in milliseconds (what its SystemTime says).
struct Input {
  std::vector<std::u16string> events;
  std::vector<uint32_t> ms;
};

Input MakeInput() {
  std::mt19937 rng(20260302);
  const char* names[] = {"svchost.exe", "chrome.exe", "explorer.exe", "code.exe",
                         "msedge.exe",  "teams.exe",  "outlook.exe",  "notepad.exe"};
  const char* users[] = {"alice", "bob", "carol", "SYSTEM"};
  const char* dirs[] = {"C:\\Users\\alice\\Documents\\", "C:\\Windows\\System32\\",
                        "C:\\Program Files\\Common Files\\", "D:\\projects\\quill\\src\\",
                        "C:\\Users\\bob\\AppData\\Local\\Temp\\"};
  std::vector<uint32_t> created;  // pids of created processes, in order
  Input input;
  std::vector<std::u16string>& events = input.events;
  events.reserve(kEventCount);
  input.ms.reserve(kEventCount);
  uint32_t record = 918000;
  for (size_t i = 0; i < kEventCount; ++i) {
    const uint64_t ms = i * 3;
    const unsigned kind = rng() % 100;
    std::string xml;
    if (kind < 5 || created.empty()) {  // 4688
      uint32_t pid = 0x1000 + static_cast<uint32_t>(i) * 4;
      uint32_t ppid =
          created.empty() || rng() % 2 ? 0x200 + rng() % 64 : created[rng() % created.size()];
      // One creation in ten runs a program the pattern traces.
      const char* name = rng() % 10 == 0 ? "notepad.exe" : names[rng() % 7];
      std::string path =
          std::string("C:\\Program Files\\App") + std::to_string(rng() % 50) + "\\" + name;
      xml = samples::Created(Hex(pid).c_str(), Hex(ppid).c_str(), path.c_str(),
                             ("\"" + path + "\" --flag " + std::to_string(i)).c_str(),
                             TimeText(ms).c_str());
      xml = samples::SetData(xml, "SubjectUserName", users[rng() % 4]);
      created.push_back(pid);
    } else if (kind < 10) {  // 4689
      uint32_t pid = created[rng() % created.size()];
      xml = samples::Exited(Hex(pid).c_str(), TimeText(ms).c_str());
    } else {  // 4663: mostly processes nobody watches
      uint32_t pid =
          rng() % 10 == 0
              ? created[created.size() - 1 - rng() % std::min<size_t>(created.size(), 200)]
              : 0x200 + rng() % 4096;
      std::string path = std::string(dirs[rng() % 5]) + "file" + std::to_string(rng() % 100000) +
                         (rng() % 2 ? ".docx" : ".txt");
      xml = samples::Accessed(Hex(pid).c_str(), path.c_str(), rng() % 3 ? "0x1" : "0x2",
                              TimeText(ms).c_str());
    }
    size_t at = xml.find("<EventRecordID>") + 15;
    xml.replace(at, xml.find('<', at) - at, std::to_string(record++));
    events.push_back(samples::U16(xml));  // each its own heap buffer
    input.ms.push_back(static_cast<uint32_t>(ms));
  }
  return input;
}

const Input& TheInput() {
  static const Input input = MakeInput();
  return input;
}

const std::vector<std::u16string>& Events() {
  return TheInput().events;
}

// The same events typed, with their texts at hand, as a source that builds them hands them over.
class TypedText final : public TrackedEventText {
 public:
  static constexpr size_t kTexts = static_cast<size_t>(TrackedText::kStartedAs) + 1;
  std::string texts[kTexts];  // by TrackedText
  void Copy(TrackedText which, char* out, size_t size, bool* cut) const override {
    const auto i = static_cast<size_t>(which);
    TrackedValues::CopyText(i < kTexts ? std::string_view(texts[i]) : std::string_view(), out, size,
                            cut);
  }
};

struct TypedEvent {
  TrackedEvent event;  // event.text is set at delivery
  TypedText text;
};

const std::vector<TypedEvent>& TypedEvents() {
  static const std::vector<TypedEvent> typed = [] {
    std::vector<TypedEvent> out;
    out.reserve(Events().size());
    for (const std::u16string& xml : Events()) {
      DecodeXmlEvent(xml.data(), xml.size(), [&out](const TrackedEvent& e) {
        TypedEvent t;
        t.event = e;
        t.event.text = nullptr;
        for (size_t i = 0; i < TypedText::kTexts; ++i) {
          std::vector<char> buf(8192);
          bool cut = false;
          e.text->Copy(static_cast<TrackedText>(i), buf.data(), buf.size(), &cut);
          t.text.texts[i] = buf.data();
        }
        out.push_back(std::move(t));
      });
    }
    return out;
  }();
  return typed;
}

// The same events as typed values, as the platform renders them for the live subscription.
struct ValuesEvent {
  std::u16string texts[kEventValueSlots];
  EventValue v[kEventValueSlots];
};

// FILETIME of "YYYY-MM-DDTHH:MM:SS.fffffffZ".
uint64_t FileTimeOf(const std::string& text) {
  unsigned y, mo, d, h, mi, sec, fraction;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%7uZ", &y, &mo, &d, &h, &mi, &sec,
                  &fraction) != 7) {
    std::abort();
  }
  const int yy = static_cast<int>(y) - (mo <= 2);
  const int era = yy / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec;
  return kFileTimeUnixEpoch + static_cast<uint64_t>(seconds) * 10000000u + fraction;
}

const std::vector<ValuesEvent>& ValuesEvents() {
  static const std::vector<ValuesEvent> values = [] {
    std::vector<ValuesEvent> out(TypedEvents().size());
    for (size_t i = 0; i < out.size(); ++i) {
      const TypedEvent& t = TypedEvents()[i];
      ValuesEvent& e = out[i];
      auto number = [&e](size_t slot, uint64_t n) {
        e.v[slot].type = EventValue::Type::kNumber;
        e.v[slot].number = n;
      };
      auto text = [&e, &t](size_t slot, TrackedText which) {
        e.texts[slot] = Utf8ToUtf16Replacing(t.text.texts[static_cast<size_t>(which)]);
        e.v[slot].type = EventValue::Type::kText;
        e.v[slot].text = e.texts[slot].c_str();
      };
      e.v[kValueTimeCreated].type = EventValue::Type::kFileTime;
      e.v[kValueTimeCreated].number =
          FileTimeOf(t.text.texts[static_cast<size_t>(TrackedText::kTime)]);
      text(kValueSubjectUserName, TrackedText::kUserName);
      switch (t.event.kind) {
        case TrackedEventKind::kProcessCreated:
          number(kValueEventId, 4688);
          number(kValueNewProcessId, static_cast<uint32_t>(t.event.pid));
          number(kValueProcessId, static_cast<uint32_t>(t.event.ppid));
          text(kValueNewProcessName, TrackedText::kImage);
          text(kValueCommandLine, TrackedText::kCommandLine);
          break;
        case TrackedEventKind::kProcessExited:
          number(kValueEventId, 4689);
          number(kValueProcessId, static_cast<uint32_t>(t.event.pid));
          break;
        default:
          number(kValueEventId, 4663);
          number(kValueProcessId, static_cast<uint32_t>(t.event.pid));
          number(kValueAccessMask, t.event.access_mask);
          text(kValueObjectName, TrackedText::kPath);
          break;
      }
    }
    return out;
  }();
  return values;
}

// The tick count the tracking core reads: the time of the event being delivered.
std::atomic<uint32_t> g_eventTick{0};

// ---- Delivery
// ------------------------------------------------------------------------------------

// Delivers the prepared events once, as fast as the callback takes them, then fulfils `done`.
class BenchSource : public EventSource {
 public:
  explicit BenchSource(std::promise<void>* done) : done_(done) {}
  ~BenchSource() override { Close(); }
  uint32_t Open(const std::string&, Sink sink) override {
    thread_ = std::thread([this, sink = std::move(sink)] {
      const Input& input = TheInput();
      for (size_t i = 0; i < input.events.size(); ++i) {
        g_eventTick.store(input.ms[i], std::memory_order_relaxed);
        sink(kActionDeliver, &input.events[i], 0);
      }
      done_->set_value();
    });
    return 0;
  }
  void Close() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return false; }

 private:
  std::promise<void>* done_;
  std::thread thread_;
};

// Delivers the typed events once through the sink for typed events, then fulfils `done`. Every
// event of the input decodes, so the i-th typed event has the i-th event's time.
class TypedBenchSource : public EventSource {
 public:
  explicit TypedBenchSource(std::promise<void>* done) : done_(done) {}
  ~TypedBenchSource() override { Close(); }
  uint32_t Start(const std::string&, EventIntake& intake) override {
    thread_ = std::thread([this, &intake] {
      const Input& input = TheInput();
      const std::vector<TypedEvent>& typed = TypedEvents();
      for (size_t i = 0; i < typed.size(); ++i) {
        g_eventTick.store(input.ms[i], std::memory_order_relaxed);
        TrackedEvent event = typed[i].event;
        event.text = &typed[i].text;
        intake.Deliver(event);
      }
      done_->set_value();
    });
    return 0;
  }
  void Close() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return false; }

 private:
  std::promise<void>* done_;
  std::thread thread_;
};

// Decodes the typed values once through the sink for typed events, as the live Windows
// subscription does, then fulfils `done`.
class ValuesBenchSource : public EventSource {
 public:
  explicit ValuesBenchSource(std::promise<void>* done) : done_(done) {}
  ~ValuesBenchSource() override { Close(); }
  bool SetTrackedSink(TrackedSink sink) override {
    sink_ = std::move(sink);
    return true;
  }
  uint32_t Open(const std::string&, Sink) override {
    thread_ = std::thread([this] {
      const Input& input = TheInput();
      const std::vector<ValuesEvent>& values = ValuesEvents();
      for (size_t i = 0; i < values.size(); ++i) {
        g_eventTick.store(input.ms[i], std::memory_order_relaxed);
        DecodeEventValues(values[i].v, sink_);
      }
      done_->set_value();
    });
    return 0;
  }
  void Close() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return false; }

 private:
  std::promise<void>* done_;
  TrackedSink sink_;
  std::thread thread_;
};

// A run's tracking core, as a run makes it.
struct Core {
  Core() { objects.helper.setupRegExWithPattern(true, "notepad.exe"); }
  TrackingRun::Core objects{"/nonexistent/tracker.conf", "", nullptr};
};

void Libxml2Route(const std::u16string& xml, TrackingRun::Core& core);

// How the events reach the core: rendered through the run's subscription (the XML front end),
// rendered into the libxml2 DOM way, typed through the run's subscription, or as the typed values
// the live Windows subscription renders.
enum class Side { kDecode, kLibxml2, kTyped, kValues };

// Runs one delivery of all events into `core`; returns its seconds.
double DeliverAll(Core& core, Side side) {
  std::promise<void> done;
  SetEventSourceFactory([&done, side]() -> std::unique_ptr<EventSource> {
    if (side == Side::kTyped) return std::make_unique<TypedBenchSource>(&done);
    if (side == Side::kValues) return std::make_unique<ValuesBenchSource>(&done);
    return std::make_unique<BenchSource>(&done);
  });
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<EventSource> source;
  if (side == Side::kLibxml2) {
    source = std::make_unique<BenchSource>(&done);
    TrackingRun::Core* objects = &core.objects;
    if (source->Open("", [objects](uint32_t action, const std::u16string* xml, uint32_t) {
          if (action == kActionDeliver) Libxml2Route(*xml, *objects);
        }) != 0)
      std::abort();
  } else {
    source = EventLogger::start(&core.objects);
    if (source == nullptr) std::abort();
  }
  done.get_future().wait();
  auto t1 = std::chrono::steady_clock::now();
  source->Close();
  SetEventSourceFactory(nullptr);
  return std::chrono::duration<double>(t1 - t0).count();
}

// ---- The libxml2 way
// -----------------------------------------------------------------------------

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

std::string Text(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

bool Hex32(const std::string& text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str() || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// What a user would write: parse the rendered text into a DOM, read the values off it, route.
void Libxml2Route(const std::u16string& xml, TrackingRun::Core& core) {
  // A copy, as a renderer's buffer would be.
  std::unique_ptr<char16_t[]> buffer(new char16_t[xml.size() + 1]);
  std::memcpy(buffer.get(), xml.c_str(), (xml.size() + 1) * sizeof(char16_t));
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(
      reinterpret_cast<const char*>(buffer.get()), static_cast<int>(xml.size() * 2), nullptr,
      "UTF-16LE", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return;
  std::string id, time;
  std::string
      data[6];  // SubjectUserName NewProcessId NewProcessName ProcessId CommandLine ObjectName
  std::string mask;
  static const char* const kNames[] = {"SubjectUserName", "NewProcessId", "NewProcessName",
                                       "ProcessId",       "CommandLine",  "ObjectName"};
  for (xmlNode* part = xmlDocGetRootElement(doc.get())->children; part; part = part->next) {
    if (part->type != XML_ELEMENT_NODE) continue;
    for (xmlNode* n = part->children; n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE) continue;
      const char* tag = reinterpret_cast<const char*>(n->name);
      if (std::strcmp(tag, "EventID") == 0) {
        id = Text(n);
      } else if (std::strcmp(tag, "TimeCreated") == 0) {
        xmlChar* t = xmlGetProp(n, reinterpret_cast<const xmlChar*>("SystemTime"));
        time = t != nullptr ? reinterpret_cast<const char*>(t) : "";
        xmlFree(t);
      } else if (std::strcmp(tag, "Data") == 0) {
        xmlChar* name = xmlGetProp(n, reinterpret_cast<const xmlChar*>("Name"));
        const char* nm = name != nullptr ? reinterpret_cast<const char*>(name) : "";
        for (int i = 0; i < 6; ++i) {
          if (std::strcmp(nm, kNames[i]) == 0) data[i] = Text(n);
        }
        if (std::strcmp(nm, "AccessMask") == 0) mask = Text(n);
        xmlFree(name);
      }
    }
  }
  EventTrackerHelper* helper = &core.helper;
  EventDispatcher* dispatcher = &core.dispatcher;
  int32_t tz_hours = 0;
  int32_t pid, ppid, access;
  if (id == "4688") {
    const std::string& path = data[2];
    std::string name = JsonEscapePath(path.substr(path.find_last_of("\\/") + 1));
    if (!Hex32(data[1], &pid) || !Hex32(data[3], &ppid) || helper->IsNoTraceProcess(name.c_str()))
      return;
    int32_t ptgid;
    if (helper->IsActiveProcess(ppid)) {
      ptgid = dispatcher->getPtgid(ppid);
    } else if (helper->matchRegExPattern(true, name.c_str())) {
      ptgid = pid;
    } else {
      return;
    }
    helper->AddActiveProcess(pid, ppid);
    GetTimeStamp(nullptr, &tz_hours);
    dispatcher->insertProcessLog(kProcessExec, ppid, pid, ptgid, data[0].c_str(), name.c_str(),
                                 path.c_str(), nullptr, data[4].c_str(), time.c_str(), tz_hours);
  } else if (id == "4689") {
    if (!Hex32(data[3], &pid) || !helper->IsActiveProcess(pid)) return;
    GetTimeStamp(nullptr, &tz_hours);
    dispatcher->insertProcessLog(kProcessExit, 0, pid, -1, data[0].c_str(), nullptr, nullptr,
                                 nullptr, nullptr, time.c_str(), tz_hours);
    helper->MarkProcessExit(pid);
  } else if (id == "4663") {
    if (!Hex32(mask, &access) || !Hex32(data[3], &pid) || !helper->IsActiveProcess(pid)) return;
    if ((access & 3) == 0 || !helper->matchRegExPattern(false, data[5].c_str())) return;
    std::string path = JsonEscape(data[5]);
    GetTimeStamp(nullptr, &tz_hours);
    dispatcher->insertFileAccessLog(pid, path.c_str(), -1, (access & 1) != 0, time.c_str(),
                                    tz_hours, data[5].c_str());
  }
}

// ---- Benchmarks
// ----------------------------------------------------------------------------------

// decode, libxml2, memchr, track, values: fastest pass in seconds
double g_best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};

void Record(benchmark::State& state, int which, double seconds) {
  state.SetIterationTime(seconds);
  g_best[which] = std::min(g_best[which], seconds);
}

// The records of each decoding side's first pass, and whether a later pass differed from it.
std::vector<std::string> g_records[4];  // decode, libxml2, track, values
bool g_passesDiffer[4] = {false, false, false, false};

void KeepRecords(int which, Core& core) {
  std::vector<std::string> records = core.objects.dispatcher.TakeRecords();
  if (g_records[which].empty()) {
    g_records[which] = std::move(records);
  } else if (records != g_records[which]) {
    g_passesDiffer[which] = true;
  }
}

void BM_DecodeEvent(benchmark::State& state) {
  for (auto _ : state) {
    Core core;
    Record(state, 0, DeliverAll(core, Side::kDecode));
    KeepRecords(0, core);
    // The writer's backlog is written outside the timed part, not into the next side's.
    FlushDebugLog();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Events().size()));
  state.counters["records"] = static_cast<double>(g_records[0].size());
}

void BM_Libxml2Dom(benchmark::State& state) {
  for (auto _ : state) {
    Core core;
    Record(state, 1, DeliverAll(core, Side::kLibxml2));
    KeepRecords(1, core);
    FlushDebugLog();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Events().size()));
  state.counters["records"] = static_cast<double>(g_records[1].size());
}

void BM_TrackTyped(benchmark::State& state) {
  for (auto _ : state) {
    Core core;
    Record(state, 3, DeliverAll(core, Side::kTyped));
    KeepRecords(2, core);
    FlushDebugLog();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Events().size()));
  state.counters["records"] = static_cast<double>(g_records[2].size());
}

void BM_TypedValues(benchmark::State& state) {
  for (auto _ : state) {
    Core core;
    Record(state, 4, DeliverAll(core, Side::kValues));
    KeepRecords(3, core);
    FlushDebugLog();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Events().size()));
  state.counters["records"] = static_cast<double>(g_records[3].size());
}

void BM_MemchrPass(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    size_t found = 0;
    for (const std::u16string& xml : Events()) {
      // 0xFF never occurs in these texts: every byte is read once.
      found += std::memchr(xml.data(), 0xFF, xml.size() * sizeof(char16_t)) != nullptr;
    }
    benchmark::DoNotOptimize(found);
    Record(state, 2, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Events().size()));
}

BENCHMARK(BM_DecodeEvent)->UseManualTime()->Iterations(kPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Dom)->UseManualTime()->Iterations(kPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrPass)->UseManualTime()->Iterations(kPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackTyped)->UseManualTime()->Iterations(kPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedValues)->UseManualTime()->Iterations(kPasses)->Unit(benchmark::kMillisecond);

// Lines in the log file, and the lines its drop notices count.
struct LogCount {
  uint64_t lines = 0;
  uint64_t dropped = 0;
  uint64_t bytes = 0;
};

LogCount CountLog(const char* path) {
  LogCount count;
  std::ifstream in(path, std::ios::binary);
  const std::string notice = "[TRACKER] [ERROR] DebugLog() - lines[";
  for (std::string line; std::getline(in, line);) {
    ++count.lines;
    count.bytes += line.size() + 1;
    if (line.compare(0, notice.size(), notice) == 0) {
      count.dropped += std::strtoull(line.c_str() + notice.size(), nullptr, 10);
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  xmlInitParser();
  size_t bytes = 0;
  for (const auto& xml : Events()) bytes += xml.size() * sizeof(char16_t);
  if (TypedEvents().size() != Events().size() || ValuesEvents().size() != Events().size()) {
    std::printf("typed events: %zu of %zu decode\n", TypedEvents().size(), Events().size());
    return 1;
  }
  std::printf("%zu events, %.1f MiB rendered, %d passes a side\n", Events().size(),
              bytes / 1048576.0, kPasses);
  std::fflush(stdout);
  // The log as the program writes it: the default threshold, its writer thread, a file.
  const std::string log_path = (std::filesystem::path(argv[0]).parent_path() / kLogName).string();
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::perror(log_path.c_str());
    return 1;
  }
  int saved_stderr = dup(STDERR_FILENO);
  dup2(log_fd, STDERR_FILENO);
  close(log_fd);
  platform::SetTickSource([] { return g_eventTick.load(std::memory_order_relaxed); });
  {
    LogWriter log_writer;
    benchmark::RunSpecifiedBenchmarks();
  }
  platform::SetTickSource(nullptr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  benchmark::Shutdown();

  const LogCount log = CountLog(log_path.c_str());
  std::printf("log at level %d: %llu lines, %.1f MiB in %s; %llu dropped\n", GetLogLevel(),
              static_cast<unsigned long long>(log.lines), log.bytes / 1048576.0, log_path.c_str(),
              static_cast<unsigned long long>(log.dropped));
  bool same = !g_records[0].empty() && g_records[0] == g_records[1];
  std::printf("records: decode %zu, libxml2 %zu: %s\n", g_records[0].size(), g_records[1].size(),
              same ? "the same" : "DIFFERENT");
  const bool same_typed = g_records[2] == g_records[0];
  std::printf("records: track %zu: %s\n", g_records[2].size(),
              same_typed ? "the same as decode" : "DIFFERENT");
  const bool same_values = g_records[3] == g_records[0];
  std::printf("records: values %zu: %s\n", g_records[3].size(),
              same_values ? "the same as decode" : "DIFFERENT");
  same = same && same_typed && same_values;
  if (g_passesDiffer[0] || g_passesDiffer[1] || g_passesDiffer[2] || g_passesDiffer[3]) {
    std::printf("records: a later pass differed from the first (%s)\n",
                g_passesDiffer[0]   ? "decode"
                : g_passesDiffer[1] ? "libxml2"
                : g_passesDiffer[2] ? "track"
                                    : "values");
    same = false;
  }
  std::printf("decode/libxml2 speedup: %.2f\n", g_best[1] / g_best[0]);
  std::printf("decode/memchr-pass fraction: %.2f\n", g_best[2] / g_best[0]);
  std::printf("track/memchr-pass fraction: %.2f\n", g_best[2] / g_best[3]);
  std::printf("values/decode speedup: %.2f\n", g_best[0] / g_best[4]);
  return same ? 0 : 1;
}
