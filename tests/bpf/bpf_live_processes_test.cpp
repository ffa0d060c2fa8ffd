// The eBPF tracer with many processes alive at once: every one of 200,000 is followed (its file
// read seen), and a table sized too small for the tree says how many it could not follow. Needs
// root; the large case raises the kernel's pid and thread limits for its run and puts them back,
// and skips with the reason where the machine has too little memory for the tree.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/linux/bpf/BpfTracer.h"
#include "support/SpawnProcess.h"
#include "support/TempFile.h"

using platform::BpfTracer;
using platform::TraceEvent;

namespace {

const std::string kWorkload = QM_BPF_WORKLOAD;
constexpr auto kDeadline = std::chrono::seconds(180);

int WaitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

long ReadLong(const std::string& path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

bool WriteLong(const std::string& path, long value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

long MemAvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:") return value;
  return 0;
}

// Whether the effective capabilities hold capability number `bit`.
bool HasCapability(int bit) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "CapEff:") != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return ((caps >> bit) & 1) != 0;
  }
  return false;
}

// A kernel setting raised to at least `wanted` for the object's life, then put back.
class RaisedSetting {
 public:
  RaisedSetting(std::string path, long wanted) : path_(std::move(path)) {
    old_ = ReadLong(path_);
    if (old_ >= wanted) {
      ok_ = old_ >= 0;
      return;
    }
    ok_ = WriteLong(path_, wanted) && ReadLong(path_) >= wanted;
    raised_ = true;
  }
  ~RaisedSetting() {
    if (raised_ && !WriteLong(path_, old_)) ADD_FAILURE() << "could not put back " << path_;
  }
  RaisedSetting(const RaisedSetting&) = delete;
  RaisedSetting& operator=(const RaisedSetting&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  long old_ = -1;
  bool ok_ = false;
  bool raised_ = false;
};

class BpfLiveProcessesTest : public testing::Test {
 protected:
  void SetUp() override {
    static const BpfTracer::Support support = BpfTracer::Probe();
    if (!support.usable) GTEST_SKIP() << "eBPF cannot run here: " << support.reason;
    tag_ = "--tag=qm-bpf-live-" + std::to_string(::getpid());
  }

  // Traces the tree rooted by the workload; notes which pids read `path`, and the losses.
  void Start(BpfTracer::Options options, const std::string& path) {
    tracer_ = std::make_unique<BpfTracer>(options);
    std::string error;
    ASSERT_TRUE(tracer_->Start(
        [this](const TraceEvent& e, bool in_tree) {
          return in_tree || (!e.args.empty() && e.args.back() == tag_);
        },
        [this, path](const TraceEvent& e) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (e.kind == TraceEvent::Kind::kFileAccess && e.path == path) readers_.insert(e.pid);
          if (e.kind == TraceEvent::Kind::kLost) {
            lost_ += e.lost_count;
            if (e.lost_kind == TraceEvent::LostKind::kProcessTable) table_full_ += e.lost_count;
            if (e.lost_kind == TraceEvent::LostKind::kSkipped) skipped_ += e.lost_count;
          }
          changed_.notify_all();
        },
        &error))
        << error;
  }

  bool WaitForReaders(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return readers_.size() >= n; });
  }

  std::string tag_;
  std::unique_ptr<BpfTracer> tracer_;
  std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  std::unordered_set<int32_t> readers_;
  uint64_t lost_ = 0, table_full_ = 0, skipped_ = 0;
};

TEST_F(BpfLiveProcessesTest, TwoHundredThousandLiveProcessesAreAllFollowed) {
  constexpr long kCount = 200000;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to raise pid_max and threads-max";
  // About 20 KiB of kernel memory a process of the tree (its task and kernel stack), and room.
  const long need_kib = kCount * 32 + (2L << 20);
  if (MemAvailableKiB() < need_kib)
    GTEST_SKIP() << "needs " << need_kib / 1024 << " MiB of available memory, the machine has "
                 << MemAvailableKiB() / 1024;
  // The user's process limit binds only without CAP_SYS_ADMIN and CAP_SYS_RESOURCE.
  struct rlimit nproc;
  const rlim_t want = static_cast<rlim_t>(kCount) + 20000;
  if (!HasCapability(21) && !HasCapability(24) && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 &&
      nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < want)
    GTEST_SKIP() << "RLIMIT_NPROC is " << nproc.rlim_cur << ", under " << want;
  // Room for the tree beside what already runs.
  RaisedSetting pid_max("/proc/sys/kernel/pid_max", 4194304);
  if (!pid_max.ok()) GTEST_SKIP() << "cannot raise /proc/sys/kernel/pid_max";
  RaisedSetting threads_max("/proc/sys/kernel/threads-max", kCount * 2);
  if (!threads_max.ok()) GTEST_SKIP() << "cannot raise /proc/sys/kernel/threads-max";

  TempFile file("qm-bpf-live", "x");
  char real[PATH_MAX];
  ASSERT_NE(::realpath(file.path().c_str(), real), nullptr);
  BpfTracer::Options options;
  options.ring_bytes = 64u << 20;  // the tree's 400,000 records come faster than a build's
  ASSERT_NO_FATAL_FAILURE(Start(options, real));
  const pid_t workload = SpawnProcess({kWorkload, "live", std::to_string(kCount), real, tag_});
  const int status = WaitExit(workload);
  if (status == 3)
    GTEST_SKIP() << "the workload could not make " << kCount
                 << " processes here (its reason is above)";
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(WaitForReaders(kCount));
  tracer_->Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(readers_.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(lost_, 0u);
  std::printf("live processes followed: %zu of %ld\n", readers_.size(), kCount);
}

// A table too small for the tree: the processes it cannot hold are counted, none silently gone.
TEST_F(BpfLiveProcessesTest, ProcessesBeyondAFullTableAreCounted) {
  constexpr long kCount = 3000;
  constexpr uint32_t kTable = 1024;
  TempFile file("qm-bpf-live", "x");
  char real[PATH_MAX];
  ASSERT_NE(::realpath(file.path().c_str(), real), nullptr);
  BpfTracer::Options options;
  options.max_processes = kTable;
  ASSERT_NO_FATAL_FAILURE(Start(options, real));
  const pid_t workload = SpawnProcess({kWorkload, "live", std::to_string(kCount), real, tag_});
  const int status = WaitExit(workload);
  if (status == 3)
    GTEST_SKIP() << "the workload could not make " << kCount
                 << " processes here (its reason is above)";
  ASSERT_EQ(status, 0);
  tracer_->Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_LT(readers_.size(), static_cast<size_t>(kCount));
  // Every process of the tree was either followed or counted as not followed: the table was full,
  // or (on a busy machine) the kernel skipped the fork program, which it counts.
  EXPECT_GE(readers_.size() + table_full_ + skipped_, static_cast<size_t>(kCount));
  EXPECT_EQ(lost_, table_full_ + skipped_);
  std::printf("followed %zu, not followed: table full %llu, skipped %llu\n", readers_.size(),
              static_cast<unsigned long long>(table_full_),
              static_cast<unsigned long long>(skipped_));
}

}  // namespace
