// The live source's fallback: where the first source cannot open, the other one opens in its
// place with the same query, typed sink and program judge, and the log says which runs and why.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/FallbackEventSource.h"

namespace {

// A typed source that opens with `result` and, when open, asks its judge about one program (the
// answer goes to the journal) and hands one creation of `pid` to its sink during Open (the sink's
// thread rules are kept: one call, nothing after Close).
class TypedSource : public EventSource {
 public:
  TypedSource(uint32_t result, int32_t pid, std::vector<std::string>* journal, std::string name)
      : result_(result), pid_(pid), journal_(journal), name_(std::move(name)) {}
  bool SetTrackedSink(TrackedSink sink) override {
    sink_ = std::move(sink);
    return true;
  }
  void SetProgramJudge(ProgramJudge judge) override { judge_ = std::move(judge); }
  uint32_t Open(const std::string& query, Sink /*rendered*/) override {
    journal_->push_back(name_ + " open " + query);
    if (result_ != 0) return result_;
    if (!sink_) return kErrorNotSupported;
    if (judge_) {
      const bool watched = judge_(ProgramQuestion{"/usr/bin/make", "make", false});
      journal_->push_back(name_ + (watched ? " watches make" : " leaves make"));
    }
    TrackedEvent event;
    event.kind = TrackedEventKind::kProcessCreated;
    event.pid = pid_;
    sink_(event);
    return 0;
  }
  void Close() override { journal_->push_back(name_ + " close"); }
  bool Finished() const override { return false; }

 private:
  const uint32_t result_;
  const int32_t pid_;
  std::vector<std::string>* journal_;
  const std::string name_;
  TrackedSink sink_;
  ProgramJudge judge_;
};

TEST(FallbackEventSource, OpensTheOtherSourceWhereTheFirstCannot) {
  struct Case {
    const char* name;
    uint32_t first_result;
    uint32_t want_result;
    std::vector<std::string> want_journal;  // after the first Open
    std::vector<int32_t> want_pids;
    bool want_log;
  } cases[] = {
      {"the first opens", 0, 0, {"first open *", "first watches make"}, {1}, false},
      {"the first fails: the fallback runs",
       5,
       0,
       {"first open *", "second open *", "second watches make"},
       {2},
       true},
      {"a query both would refuse does not fall back",
       kErrorQueryInvalid,
       kErrorQueryInvalid,
       {"first open *"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    std::vector<int32_t> pids;
    FallbackEventSource source(
        std::make_unique<TypedSource>(c.first_result, 1, &journal, "first"),
        [] { return "the programs did not load: verifier says no"; },
        [&journal] { return std::make_unique<TypedSource>(0, 2, &journal, "second"); }, "other");
    ASSERT_TRUE(source.SetTrackedSink([&pids](const TrackedEvent& e) { pids.push_back(e.pid); }));
    source.SetProgramJudge(
        [](const ProgramQuestion& q) { return q.started_as == std::string("make"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(source.Open("*", nullptr), c.want_result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal, c.want_journal);
    EXPECT_EQ(pids, c.want_pids);
    EXPECT_EQ(source.fell_back(), c.want_log);
    EXPECT_EQ(log.find("live source: other, because the programs did not load: verifier says no") !=
                  std::string::npos,
              c.want_log)
        << log;
    if (!c.want_log) continue;

    // Later runs go straight to the fallback, with the sink and judge set for them.
    source.Close();
    journal.clear();
    pids.clear();
    source.SetTrackedSink([&pids](const TrackedEvent& e) { pids.push_back(e.pid + 100); });
    source.SetProgramJudge([](const ProgramQuestion&) { return false; });
    EXPECT_EQ(source.Open("*", nullptr), 0u);
    EXPECT_EQ(journal, (std::vector<std::string>{"second open *", "second leaves make"}));
    EXPECT_EQ(pids, (std::vector<int32_t>{102}));
  }
}

}  // namespace
