// The time a stop may spend on the network.
//
// A stop (the end of a tracking run, the headless tracker's shutdown) delivers what is queued,
// re-sends the spool and logs out; against a server that accepts connections and never answers,
// each of those requests would wait for its own time-out, one after another. Instead the stop gets
// one budget, shared by every request made while it is under way: requests started then are cut
// to what is left, a request already in flight when the stop comes is aborted when the budget runs
// out, and once it is spent no further request is sent (the callers spool what is left).
//
// A stop is under way while at least one Hold is alive; the countdown starts when the first Hold
// is taken and ends when the last is released, so the run's stop and the headless tracker's
// logout after it share one budget.
//
// Threads: any thread may take or release a Hold and read the deadline; the deadline is read
// without a lock (the transport's progress callback reads it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class StopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultBudget{20};

  // Keeps a stop under way while it lives. Movable, not copyable; an empty Hold holds nothing.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Release(); }
    Hold(Hold&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void Release();

   private:
    friend class StopBudget;
    explicit Hold(StopBudget* budget) : budget_(budget) {}
    StopBudget* budget_ = nullptr;
  };

  // The length of every later stop's budget. Any thread; a stop under way keeps its deadline.
  void set_budget(std::chrono::milliseconds budget) { budget_ms_.store(budget.count()); }
  std::chrono::milliseconds budget() const { return std::chrono::milliseconds(budget_ms_.load()); }

  // Marks a stop as under way; the first Hold starts the countdown.
  Hold Begin();
  // The end of the stop under way; none when no stop is.
  std::optional<Clock::time_point> Deadline() const;
  // True while a stop is under way and its budget is spent.
  bool Spent() const;

  // Reads a tracker.conf value: whole seconds, 0 to 86400. False (nothing changed) otherwise.
  static bool ParseSeconds(const std::string& text, std::chrono::milliseconds* budget);

 private:
  void Release();

  std::atomic<int64_t> budget_ms_{std::chrono::milliseconds(kDefaultBudget).count()};
  std::mutex mutex_;  // guards holds_ and the writes of deadline_ns_
  int holds_ = 0;     // guarded by mutex_
  // The deadline in Clock nanoseconds since its epoch; 0 while no stop is under way.
  std::atomic<int64_t> deadline_ns_{0};
};

// The one instance, alive for the whole process.
StopBudget& GetStopBudget();
