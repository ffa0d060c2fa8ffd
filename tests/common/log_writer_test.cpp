// The diagnostic log with its writer thread: lines reach standard error whole and in order, a
// caller never waits for the output, lines that find the buffer full are counted, and nothing
// logged before the writer stops or the process exits is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/DebugLog.h"
#include "common/LogWriter.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard error redirected into a pipe that the test reads when it chooses, so that it can hold
// the writer thread in a full pipe.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    Restore();
    ::close(read_fd_);
  }
  // Puts the real standard error back; the pipe then ends once the writer lets go of it.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads until `done` holds for what has been read, or the time is up and nothing more is there.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(text_)) {
      // Once the time is up, only what is there already is read.
      const bool late = std::chrono::steady_clock::now() >= deadline;
      struct pollfd pfd = {read_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, late ? 0 : 100) <= 0) {
        if (late) break;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// The id of this process's thread named `name`, once it shows within `limit`.
std::optional<pid_t> ThreadNamed(const std::string& name, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string text;
      if (std::getline(comm, text) && text == name) {
        return static_cast<pid_t>(std::stol(task.path().filename().string()));
      }
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Waits until thread `tid` is inside write(2); false when that cannot be seen in time.
bool WaitUntilInWrite(pid_t tid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (!in) return false;
    std::string first;  // the call's number, or "running"
    in >> first;
    if (first == std::to_string(SYS_write)) return true;
    std::this_thread::yield();
  }
  return false;
}

std::string Numbered(const char* tag, int i) {
  return std::string(tag) + "[" + std::to_string(i) + "]";
}

}  // namespace

TEST(LogWriter, LinesOfManyThreadsArriveWholeAndInOrderOnFlush) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  const std::string big(9000, 'x');
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "through the writer" : "written by the callers");
    std::optional<LogWriter> writer;
    if (with_writer) {
      writer.emplace();
      ASSERT_TRUE(writer->Running());
    }
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) DebugLog(3, "thread[%d] line[%d]", t, i);
      });
    }
    for (auto& th : threads) th.join();
    DebugLog(4, "never %s", "written");
    DebugLog(3, "%s", big.c_str());
    DebugLogW(3, L"%hs and %s", "bytes", L"wide \u00e9");
    FlushDebugLog();
    const std::string out = testing::internal::GetCapturedStderr();
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> rest;
    for (const std::string& line : Lines(out)) {
      int t = -1, i = -1;
      if (std::sscanf(line.c_str(), "thread[%d] line[%d]", &t, &i) == 2) {
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ++next[t];
      } else {
        rest.push_back(line);
      }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    ASSERT_EQ(rest.size(), 2u) << out.substr(0, 200);
    EXPECT_EQ(rest[0], std::string(8191, 'x'));
    EXPECT_EQ(rest[1], "bytes and wide \xc3\xa9");
  }
}

TEST(LogWriter, CallersNeverWaitForTheOutputAndDroppedLinesAreCounted) {
  // The writer is held in a pipe nobody reads: every line still returns at once, those that find
  // the buffer full are dropped, and the count follows the last line written once the pipe is
  // read again. Lines logged after that go on as usual.
  constexpr int kLines = 4000;
  const std::string pad(180, 'p');
  StderrPipe pipe;
  LogWriter writer(64 << 10);
  ASSERT_TRUE(writer.Running());
  auto logging = std::async(std::launch::async, [&pad] {
    for (int i = 0; i < kLines; ++i) DebugLog(3, "line[%d] %s", i, pad.c_str());
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a caller waited for the output";
  const std::regex notice(
      R"(\[TRACKER\] \[ERROR\] DebugLog\(\) - lines\[(\d+)\] dropped: the log buffer was full)");
  pipe.ReadUntil(
      [](const std::string& text) { return text.find("dropped: the log") != std::string::npos; });
  // More batches may still wait behind the first notice. The line logged now may find the buffer
  // still full too; either way the flush returns once it is written or counted.
  auto flush = std::async(std::launch::async, [] {
    DebugLog(3, "after the drop");
    FlushDebugLog();
  });
  pipe.ReadUntil([&flush](const std::string&) {
    return flush.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  ASSERT_EQ(flush.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::string out =
      pipe.ReadUntil([](const std::string&) { return false; }, std::chrono::seconds(0));

  // Lines come in order; a notice counts the lines dropped right before it, so the next line
  // written is the one after them. Every line is written or counted, the last one too.
  int next = 0;
  int notices = 0;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      ++notices;
      next += std::stoi(m[1].str());
    } else if (next == kLines) {
      EXPECT_EQ(line, "after the drop");
      ++next;
    } else {
      ASSERT_EQ(line, Numbered("line", next) + " " + pad);
      ++next;
    }
  }
  EXPECT_GE(notices, 1);
  EXPECT_EQ(next, kLines + 1);
}

TEST(LogWriter, FlushWhileTheLastBatchIsBeingWrittenReturns) {
  // The writer is held inside the write of a one-line batch (the pipe is full); a flush then asks
  // for that line. Once the pipe is read, the flush returns and the writer takes lines again.
  StderrPipe pipe;
  LogWriter writer;
  const std::string filler(4096, 'f');
  {
    // An opening of its own, so that the writer's descriptor stays blocking.
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Whole pages first, then single bytes: not even a short line fits afterwards.
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    while (::write(fd, filler.data(), 1) > 0) {
    }
    ::close(fd);
  }
  DebugLog(3, "held");
  const std::optional<pid_t> tid = ThreadNamed("qm-log", std::chrono::seconds(20));
  ASSERT_TRUE(tid.has_value());
  if (!WaitUntilInWrite(*tid, std::chrono::seconds(20))) {
    pipe.ReadUntil([](const std::string& t) { return t.find("held\n") != std::string::npos; });
    GTEST_SKIP() << "cannot see the writer's system call";
  }
  std::atomic<bool> flushing{false};
  auto flush = std::async(std::launch::async, [&flushing] {
    flushing = true;
    FlushDebugLog();
  });
  while (!flushing) std::this_thread::yield();
  pipe.ReadUntil([](const std::string& t) { return t.find("held\n") != std::string::npos; });
  ASSERT_EQ(flush.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the flush never returned";
  auto after = std::async(std::launch::async, [] {
    DebugLog(3, "after");
    FlushDebugLog();
  });
  ASSERT_EQ(after.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the writer stopped taking lines";
  EXPECT_NE(
      pipe.ReadUntil([](const std::string& t) { return t.find("after\n") != std::string::npos; })
          .find("held\nafter\n"),
      std::string::npos);
}

TEST(LogWriter, OneWriterAtATimeAndLinesAfterTheStopAreWrittenDirectly) {
  testing::internal::CaptureStderr();
  {
    LogWriter first;
    LogWriter second;
    EXPECT_TRUE(first.Running());
    EXPECT_FALSE(second.Running());
    for (int i = 0; i < 100; ++i) DebugLog(3, "%s", Numbered("before", i).c_str());
  }  // no flush: the destructor writes everything out
  DebugLog(3, "direct");
  const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], Numbered("before", i));
  EXPECT_EQ(lines[100], "direct");

  LogWriter again;
  EXPECT_TRUE(again.Running()) << "a writer may start after the last one stopped";
}

TEST(LogWriterDeathTest, ExitWritesEveryLineLoggedBeforeIt) {
  EXPECT_EXIT(
      {
        LogWriter writer;
        for (int i = 0; i < 5000; ++i) DebugLog(3, "%s", Numbered("line", i).c_str());
        std::exit(0);  // the writer's frame is never left
      },
      testing::ExitedWithCode(0), "line\\[4998\\]\nline\\[4999\\]\n$");
}

TEST(DebugLog, ThresholdDecidesWhichLevelsAreWritten) {
  struct Case {
    int32_t threshold;
    const char* written;  // the levels 1..4 that reach the output
  } cases[] = {{0, ""}, {1, "1"}, {2, "12"}, {3, "123"}, {4, "1234"}};
  const int32_t saved = GetLogLevel();
  EXPECT_EQ(saved, kDefaultLogLevel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    SetLogLevel(c.threshold);
    testing::internal::CaptureStderr();
    for (int level = 1; level <= 4; ++level) {
      DebugLog(level, "%d", level);
      DebugLogW(level, L"w%d", level);
    }
    std::string expected;
    for (const char* l = c.written; *l != '\0'; ++l) {
      expected += std::string(1, *l) + "\nw" + std::string(1, *l) + "\n";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  }
  SetLogLevel(saved);
}
