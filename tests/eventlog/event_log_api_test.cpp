// The stand-in for the platform's subscribe / render / close calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventSamples.h"
#include "ScriptedSource.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/ReplaySource.h"

namespace {

// The tests drive EvtSubscribe, EvtRender and EvtClose as a client would, against a source made by
// the factory that SetEventSourceFactory installs. Each subscription hands its events to Record,
// which writes what it saw into the Seen passed as context. A test that subscribes polls the
// atomic call count, closes the subscription, and then reads the plain vectors. The factory
// outlives a single subscription, so the fixture takes it out again after each test.
const char16_t kQuery[] =
    u"Event/System[EventID=4688 or EventID=4689 or EventID=4663 or EventID=4656 or EventID=4658]";

// What a callback saw; reached through the subscription's context.
struct Seen {
  // The four vectors have no lock: Record fills them during callbacks, and the tests read them
  // once EvtClose has returned.
  std::vector<uint32_t> actions;
  std::vector<uint32_t> errors;
  std::vector<std::u16string> texts;
  std::vector<std::string> render_faults;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  std::atomic<int> calls{0};
};

// The action decides what the event handle stands for: an error action carries a code for
// EvtErrorCode, a deliver action an event to render. Any other action is just noted and counted.
uint32_t Record(uint32_t action, void* context, EVT_HANDLE event) {
  auto* seen = static_cast<Seen*>(context);
  seen->in_callback.store(true);
  if (seen->closed.load()) seen->after_close.fetch_add(1);
  seen->actions.push_back(action);
  if (action == EvtSubscribeActionError) seen->errors.push_back(EvtErrorCode(event));
  if (action == EvtSubscribeActionDeliver) {
    uint32_t used = 0, count = 0;
    // First call: size 0, no buffer; it must fail with the size needed.
    if (EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &count) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      seen->render_faults.push_back("size query did not fail with 122");
    }
    // The size is in bytes and includes the terminator, so a text of 4 units gives used = 10 and a
    // buffer of 5.
    std::vector<char16_t> buffer(used / sizeof(char16_t));
    uint32_t used2 = 0;
    // Two bytes less is one UTF-16 unit less, the smallest shortfall a caller can have; it must be
    // refused as the size query was.
    if (EvtRender(nullptr, event, EvtRenderEventXml, used - 2, buffer.data(), &used2, &count) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      seen->render_faults.push_back("short buffer accepted");
    }
    // The final zero unit is checked because the text is then built from a bare pointer and ends
    // at the first zero.
    if (!EvtRender(nullptr, event, EvtRenderEventXml, used, buffer.data(), &used2, &count) ||
        used2 != used || buffer.back() != u'\0') {
      seen->render_faults.push_back("render failed");
    } else {
      seen->texts.emplace_back(buffer.data());
    }
  }
  // Counted after the vectors are written but before in_callback is cleared, so a test that sees
  // the expected count may still find this callback running; EvtClose has to wait for it.
  seen->calls.fetch_add(1);
  seen->in_callback.store(false);
  return 0;
}

// The factory shares one copy of the steps and builds a new source from it on each call. It keeps
// the bare query pointer, so that string must outlive the subscription.
void UseSource(std::vector<ScriptedSource::Step> steps, uint32_t open_result = 0,
               std::string* query = nullptr) {
  auto shared = std::make_shared<std::vector<ScriptedSource::Step>>(std::move(steps));
  SetEventSourceFactory([shared, open_result, query] {
    return std::make_unique<ScriptedSource>(*shared, open_result, query);
  });
}

template <typename Pred>
bool WaitFor(Pred pred) {
  // The predicate runs on the test's thread while callbacks may be running, so it should read
  // atomics alone. The deadline turns a missing callback into a failed assertion instead of a
  // hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class EventLogApi : public ::testing::Test {
 protected:
  void TearDown() override { SetEventSourceFactory(nullptr); }
};

}  // namespace

TEST_F(EventLogApi, SubscribeFailures) {
  Seen seen;
  // Each row spoils one thing and leaves the rest valid, so the error can be traced to it.
  // open_result counts only where factory is true.
  struct Case {
    const char* name;
    const char16_t* channel;
    const char16_t* query;
    bool factory;
    uint32_t open_result;
    uint32_t error;
  } cases[] = {
      {"unknown channel", u"Application", kQuery, true, 0, ERROR_EVT_CHANNEL_NOT_FOUND},
      {"no source chosen", u"Security", kQuery, false, 0, ERROR_EVT_CHANNEL_NOT_FOUND},
      {"query not valid", u"Security", u"Event/System[EventID=4688 or]", true, 0,
       ERROR_EVT_INVALID_QUERY},
      {"source cannot open", u"Security", kQuery, true, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.factory) {
      UseSource({}, c.open_result);
    } else {
      SetEventSourceFactory(nullptr);
    }
    // The first two rows expect the same code; without the reset, the second could pass on what
    // the first left behind.
    SetLastError(0);
    EXPECT_EQ(EvtSubscribe(nullptr, nullptr, c.channel, c.query, nullptr, &seen, Record,
                           EvtSubscribeToFutureEvents),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The last row's factory, which fails with 5, is still installed, so getting
  // ERROR_INVALID_PARAMETER shows that the flags are refused before a source's open result counts.
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"Security", kQuery, nullptr, &seen, Record, 2),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(EvtClose(nullptr));
}

TEST_F(EventLogApi, DeliversErrorsAndEventsInOrderWithTheRenderProtocol) {
  const std::u16string a = samples::U16(samples::k4688), b = samples::U16(samples::k4663);
  std::string query;
  // The third step's action 7 is neither deliver nor error; it must reach the callback unchanged
  // and in its place, without ending the subscription.
  UseSource({{kActionDeliver, a, 0},
             {kActionError, u"", kErrorEventsMissed},
             {7, u"", 0},
             {kActionDeliver, b, 0}},
            0, &query);
  Seen seen;
  EVT_HANDLE subscription = EvtSubscribe(nullptr, nullptr, u"Security", kQuery, nullptr, &seen,
                                         Record, EvtSubscribeToFutureEvents);
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 4; }));
  EXPECT_TRUE(EvtClose(subscription));
  // Narrowing unit by unit is enough here, as the query is plain ASCII.
  EXPECT_EQ(query, std::string(kQuery, kQuery + std::char_traits<char16_t>::length(kQuery)));
  EXPECT_EQ(seen.actions, (std::vector<uint32_t>{1, 0, 7, 1}));
  EXPECT_EQ(seen.errors, std::vector<uint32_t>{15011});
  EXPECT_EQ(seen.texts, (std::vector<std::u16string>{a, b}));
  EXPECT_EQ(seen.render_faults, std::vector<std::string>{});

  // An event handle is only good for rendering; a subscription handle is not an event.
  uint32_t used = 0;
  EXPECT_FALSE(EvtRender(nullptr, nullptr, EvtRenderEventXml, 0, nullptr, &used, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EventLogApi, CloseReturnsOnlyWhenNoCallbackRuns) {
  // With 20000 steps and a close after little more than ten callbacks, the source should still be
  // delivering when EvtClose is called; a short script could run dry first and prove nothing.
  std::vector<ScriptedSource::Step> steps(20000, {kActionDeliver, samples::U16(samples::k4689), 0});
  UseSource(std::move(steps));
  Seen seen;
  EVT_HANDLE subscription = EvtSubscribe(nullptr, nullptr, u"Security", kQuery, nullptr, &seen,
                                         Record, EvtSubscribeToFutureEvents);
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen.calls.load() > 10; }));
  EXPECT_TRUE(EvtClose(subscription));
  EXPECT_FALSE(seen.in_callback.load());
  seen.closed.store(true);
  EXPECT_EQ(seen.after_close.load(), 0);
}

TEST_F(EventLogApi, ReplayAppliesTheQuery) {
  std::string path = ::testing::TempDir() + "/query_replay.xml";
  {
    // The inner block ends before the subscription starts, so the stream is flushed and closed by
    // the time the source opens the file.
    std::ofstream out(path, std::ios::binary);
    // 1102 and 46630 are not in the query. 46630 begins with 4663, so matching on a prefix would
    // let it through and make six calls instead of five.
    for (const char* id : {"4688", "4656", "1102", "4663", "4658", "46630", "4689"}) {
      out << samples::With(samples::k4663, "<EventID>4663<", std::string("<EventID>") + id + "<")
          << "\n";
    }
  }
  SetEventSourceFactory([path] { return std::make_unique<ReplaySource>(path); });
  Seen seen;
  EVT_HANDLE subscription = EvtSubscribe(nullptr, nullptr, u"Security", kQuery, nullptr, &seen,
                                         Record, EvtSubscribeToFutureEvents);
  ASSERT_NE(subscription, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen.calls.load() == 5; }));
  EXPECT_TRUE(EvtClose(subscription));
  std::vector<std::string> ids;
  for (const auto& t : seen.texts) {
    // 9 is the length of the opening EventID tag, so s is at the first digit and the id runs up to
    // the next angle bracket.
    size_t s = t.find(u"<EventID>") + 9;
    ids.emplace_back(t.begin() + s, t.begin() + t.find(u'<', s));
  }
  // The order is that of the file, not that in which the query names the ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"4688", "4656", "4663", "4658", "4689"}));

  SetEventSourceFactory([] { return std::make_unique<ReplaySource>("/nonexistent/events.xml"); });
  EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"Security", kQuery, nullptr, &seen, Record,
                         EvtSubscribeToFutureEvents),
            nullptr);
  EXPECT_EQ(GetLastError(), 2u);
  std::remove(path.c_str());
}
