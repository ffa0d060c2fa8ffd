// The live source's fallback: where the first source cannot open, the other one opens in its
// place with the same query and intake, and the log says which runs and why.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/FallbackEventSource.h"
#include "support/FunctionIntake.h"

namespace {

// A typed source that starts with `result` and, when started, asks the intake about one program
// (the answer goes to the journal) and hands it one creation of `pid` during Start (the intake's
// thread rules are kept: one call, nothing after Close).
class TypedSource : public EventSource {
 public:
  TypedSource(uint32_t result, int32_t pid, std::vector<std::string>* journal, std::string name)
      : result_(result), pid_(pid), journal_(journal), name_(std::move(name)) {}
  uint32_t Start(const std::string& query, EventIntake& intake) override {
    journal_->push_back(name_ + " open " + query);
    if (result_ != 0) return result_;
    const bool watched = intake.WouldWatchProgram(ProgramQuestion{"/usr/bin/make", "make", false});
    journal_->push_back(name_ + (watched ? " watches make" : " leaves make"));
    TrackedEvent event;
    event.kind = TrackedEventKind::kProcessCreated;
    event.pid = pid_;
    intake.Deliver(event);
    return 0;
  }
  void Close() override { journal_->push_back(name_ + " close"); }
  bool Finished() const override { return false; }

 private:
  const uint32_t result_;
  const int32_t pid_;
  std::vector<std::string>* journal_;
  const std::string name_;
};

TEST(FallbackEventSource, OpensTheOtherSourceWhereTheFirstCannot) {
  struct Case {
    const char* name;
    uint32_t first_result;
    uint32_t want_result;
    std::vector<std::string> want_journal;  // after the first Start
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
    FunctionIntake intake(
        [&pids](const TrackedEvent& e) { pids.push_back(e.pid); },
        [](const ProgramQuestion& q) { return q.started_as == std::string("make"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(source.Start("*", intake), c.want_result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal, c.want_journal);
    EXPECT_EQ(pids, c.want_pids);
    EXPECT_EQ(source.fell_back(), c.want_log);
    EXPECT_EQ(log.find("live source: other, because the programs did not load: verifier says no") !=
                  std::string::npos,
              c.want_log)
        << log;
    if (!c.want_log) continue;

    // Later runs go straight to the fallback, into the intake given to them.
    source.Close();
    journal.clear();
    pids.clear();
    FunctionIntake later([&pids](const TrackedEvent& e) { pids.push_back(e.pid + 100); });
    EXPECT_EQ(source.Start("*", later), 0u);
    EXPECT_EQ(journal, (std::vector<std::string>{"second open *", "second leaves make"}));
    EXPECT_EQ(pids, (std::vector<int32_t>{102}));
  }
}

}  // namespace
