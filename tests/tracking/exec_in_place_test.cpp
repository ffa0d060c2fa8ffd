// A program that replaces a watched one in place (`exec prog`) goes on in its tree: the old
// program's EXIT, then the new one's EXEC under the same pid and ptgid, and its accesses recorded,
// whatever the new program is called and whoever its parent is by then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TrackingFixture.h"
#include "tracking/EventRouter.h"
#include "tracking/TrackedValues.h"

namespace {

class ExecInPlace : public TrackingFixture {
 protected:
  void SetUp() override {
    TrackingFixture::SetUp();
    helper->setupRegExWithPattern(true, "^build.sh$");
    helper->notrace_names.insert("nt-tool");
  }

  void Created(int32_t pid, int32_t ppid, const std::string& image, bool in_place) {
    TrackedValues text;
    text.time_ns = 1767225600000000000;
    text.image = image;
    text.command_line = image;
    TrackedEvent event;
    event.kind = TrackedEventKind::kProcessCreated;
    event.pid = pid;
    event.ppid = ppid;
    event.exec_in_place = in_place;
    event.text = &text;
    EventRouter(*helper, *dispatcher).Route(event);
  }
  void Exited(int32_t pid) {
    TrackedValues text;
    text.time_ns = 1767225601000000000;
    TrackedEvent event;
    event.kind = TrackedEventKind::kProcessExited;
    event.pid = pid;
    event.text = &text;
    EventRouter(*helper, *dispatcher).Route(event);
  }
  void Read(int32_t pid, const std::string& path) {
    TrackedValues text;
    text.time_ns = 1767225602000000000;
    text.path = path;
    TrackedEvent event;
    event.kind = TrackedEventKind::kFileAccessed;
    event.pid = pid;
    event.access_mask = kAccessReadData;
    event.text = &text;
    EventRouter(*helper, *dispatcher).Route(event);
  }
};

// "P EXEC cat 100" for each record: mode, type, pname (EXEC) and ptgid.
std::vector<std::string> Story(const std::vector<std::string>& records) {
  std::vector<std::string> story;
  for (const auto& text : records) {
    nlohmann::ordered_json r = ParseRecord(text);
    std::string line = r.value("mode", "") + " " + r.value("type", "") + " " + r.value("pid", "");
    if (r.value("mode", "") == "P") line += " " + r.value("pname", "") + " " + r.value("ptgid", "");
    if (r.value("mode", "") == "FA") line += " " + r.value("filepath", "");
    story.push_back(line);
  }
  return story;
}

TEST_F(ExecInPlace, TheNewProgramStaysInTheTreeOfTheOneItReplaced) {
  struct Case {
    const char* name;
    bool orphan;        // the member's parent has ended and been retired before the exec
    const char* image;  // the new program
    bool in_place;      // the source marked the creation as an exec in place
    bool watched;       // the new program is in the tree
  } cases[] = {
      {"a member execs a program of any name", false, "/usr/bin/cat", true, true},
      {"a member whose parent is gone", true, "/usr/bin/cat", true, true},
      {"a program on the no-trace list leaves", false, "/usr/bin/nt-tool", true, false},
      {"without the mark the name decides", true, "/usr/bin/cat", false, false},
  };
  int32_t base = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t root = base, member = base + 1;
    const std::string r = std::to_string(root), m = std::to_string(member);
    base += 10;
    Created(root, 1, "/work/build.sh", false);
    Created(member, root, "/usr/bin/dash", false);
    if (c.orphan) {
      Exited(root);
      helper->retirement_delay_ms = 0;
      helper->ApplyPeriodicProcessRetirement();
      helper->retirement_delay_ms = 2000;
    }
    DrainPushLog(*dispatcher);

    // The source reports the old program's end, then the new one under the same pid, with the
    // parent it has now.
    Exited(member);
    Created(member, c.orphan ? 1 : root, c.image, c.in_place);
    Read(member, "/work/input.txt");
    std::vector<std::string> expected = {"P EXIT " + m + " dash " + r};
    if (c.watched) {
      expected.push_back("P EXEC " + m + " cat " + r);
      expected.push_back("FA READ " + m + " /work/input.txt");
    }
    EXPECT_EQ(Story(DrainPushLog(*dispatcher)), expected);
    EXPECT_EQ(helper->IsActiveProcess(member), c.watched);

    // Clear the table for the next case.
    helper->retirement_delay_ms = 0;
    helper->ApplyPeriodicProcessRetirement();
    helper->retirement_delay_ms = 2000;
    for (int32_t pid : helper->GetActiveProcesses()) {
      Exited(pid);
    }
    helper->retirement_delay_ms = 0;
    helper->ApplyPeriodicProcessRetirement();
    helper->retirement_delay_ms = 2000;
    DrainPushLog(*dispatcher);
    ASSERT_TRUE(helper->GetActiveProcesses().empty());
  }
}

// The root of a tree replaced by a program the patterns do not name goes on as the root.
TEST_F(ExecInPlace, TheRootGoesOnUnderItsOwnPid) {
  Created(200, 1, "/work/build.sh", false);
  DrainPushLog(*dispatcher);
  Exited(200);
  Created(200, 1, "/usr/bin/cat", true);
  Read(200, "/work/input.txt");
  Exited(200);
  helper->retirement_delay_ms = 0;
  helper->ApplyPeriodicProcessRetirement();
  EXPECT_EQ(Story(DrainPushLog(*dispatcher)),
            (std::vector<std::string>{"P EXIT 200 build.sh 200", "P EXEC 200 cat 200",
                                      "FA READ 200 /work/input.txt", "P EXIT 200 cat 200"}));
  EXPECT_TRUE(helper->GetActiveProcesses().empty());
}

}  // namespace
