// The headless tracker as the live-source tests run it: `quillmark --headless --print-records`
// in a folder of its own, its standard output read as one JSON record a line on a thread of its
// own, and the helpers that look records up. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/SpawnProcess.h"

namespace headless {

constexpr auto kDeadline = std::chrono::seconds(90);

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tracker's standard output, one record a line, collected on a thread of its own.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~RecordReader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return done(records_) || ended_; }) &&
           done(records_);
  }
  std::vector<nlohmann::json> Finish() {
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> Unparsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unparsed_;
  }

 private:
  void Run() {
    std::string pending;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.is_object()) {
          records_.push_back(std::move(r));
        } else {
          unparsed_.push_back(line);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> records_;  // under mutex_
  std::vector<std::string> unparsed_;    // under mutex_
  bool ended_ = false;                   // under mutex_
  std::thread thread_;
};

inline std::string Field(const nlohmann::json& r, const char* key) {
  return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
}

inline bool Has(const std::vector<nlohmann::json>& records, const std::string& mode,
                const std::string& type, int pid, const std::string& path = "") {
  for (const auto& r : records)
    if (Field(r, "mode") == mode && Field(r, "type") == type &&
        Field(r, "pid") == std::to_string(pid) && (path.empty() || Field(r, "filepath") == path))
      return true;
  return false;
}

// One headless tracker printing its records, in a folder of its own, started by `prefix` (a
// command that runs the rest of the line, or nothing).
class TrackerRun {
 public:
  TrackerRun() {
    char tmpl[] = "/tmp/qm-ebpf-headless-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::ofstream(home_ + "/tracker.conf").close();
  }
  ~TrackerRun() {
    if (tracker_ > 0) {
      ::kill(tracker_, SIGKILL);
      WaitExit(tracker_);
    }
    reader_.reset();
    std::system(("rm -rf '" + home_ + "'").c_str());
  }

  const std::string& home() const { return home_; }
  std::string Log() const { return ReadAll(home_ + "/stderr.log"); }

  // Starts the tracker and waits for `line` in its log; false (with the log) when it ends first
  // or the deadline passes.
  ::testing::AssertionResult Start(std::vector<std::string> args, const std::string& line) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    int err =
        ::open((home_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    tracker_ = SpawnProcess(args, out[1], err, home_.c_str());
    ::close(out[1]);
    ::close(err);
    if (tracker_ <= 0) return ::testing::AssertionFailure() << "spawn";
    reader_ = std::make_unique<RecordReader>(out[0]);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (Log().find(line) == std::string::npos) {
      int status;
      if (::waitpid(tracker_, &status, WNOHANG) != 0) {
        tracker_ = -1;
        return ::testing::AssertionFailure() << "tracker ended: " << Log();
      }
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << "no '" << line << "' in time: " << Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  RecordReader& reader() { return *reader_; }

  // Runs a tracker that is to give up by itself; its exit code, or -1 (after killing it) when it
  // still runs at the deadline.
  int RunToEnd(const std::vector<std::string>& args) {
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err =
        ::open((home_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t tracker = SpawnProcess(args, null_out, err, home_.c_str());
    ::close(null_out);
    ::close(err);
    if (tracker <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (::waitpid(tracker, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(tracker, SIGKILL);
        WaitExit(tracker);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Holds the whole tracker still (SIGSTOP), as a machine under load may, and returns once it
  // stands; Resume lets it go on. The kernel keeps queueing what happens meanwhile.
  ::testing::AssertionResult Freeze() {
    int status = 0;
    if (::kill(tracker_, SIGSTOP) != 0 || ::waitpid(tracker_, &status, WUNTRACED) != tracker_ ||
        !WIFSTOPPED(status))
      return ::testing::AssertionFailure() << "the tracker could not be stopped";
    return ::testing::AssertionSuccess();
  }
  void Resume() { ::kill(tracker_, SIGCONT); }

  // Stops the tracker as a user would and returns its exit code with every record read.
  int Stop(std::vector<nlohmann::json>* records) {
    ::kill(tracker_, SIGINT);
    *records = reader_->Finish();
    const int code = WaitExit(tracker_);
    tracker_ = -1;
    return code;
  }

 private:
  std::string home_;
  pid_t tracker_ = -1;
  std::unique_ptr<RecordReader> reader_;
};

inline const nlohmann::json* FindRecord(const std::vector<nlohmann::json>& records,
                                        const std::function<bool(const nlohmann::json&)>& match) {
  for (const auto& r : records)
    if (match(r)) return &r;
  return nullptr;
}

}  // namespace headless
