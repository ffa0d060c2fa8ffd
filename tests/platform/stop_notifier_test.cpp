#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/StopNotifier.h"

namespace {

TEST(StopNotifier, ANoticeBeforeOrDuringTheWaitEndsIt) {
  platform::StopNotifier wake;
  ASSERT_TRUE(wake.valid());
  // Given before the wait: kept until it.
  wake.Notify();
  wake.Notify();
  wake.Wait();
  // Given while another thread waits: that thread returns.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wake.Wait();
    returned = true;
  });
  wake.Notify();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

std::atomic<int> former_handler_calls{0};
extern "C" void FormerHandler(int /*signo*/) {
  former_handler_calls.fetch_add(1);
}

TEST(StopNotifier, StopSignalsWakeTheOwnerAndGoBackToTheirFormerHandler) {
#ifdef _WIN32
  // The C runtime's names for Ctrl+C and Ctrl+Break; Windows sends no SIGTERM.
  const int kStopSignals[] = {SIGINT, SIGBREAK};
#else
  const int kStopSignals[] = {SIGINT, SIGTERM};
#endif
  for (int signo : kStopSignals) {
    SCOPED_TRACE(signo);
    former_handler_calls = 0;
    auto saved = std::signal(signo, FormerHandler);
    ASSERT_NE(saved, SIG_ERR);
    {
      platform::StopNotifier wake;
      ASSERT_TRUE(wake.CatchStopSignals());
      platform::StopNotifier second;
      EXPECT_FALSE(second.CatchStopSignals()) << "two objects held the stop signals";
      EXPECT_FALSE(wake.signalled());
      ASSERT_EQ(std::raise(signo), 0);
      wake.Wait();  // returns: the handler notified
      EXPECT_TRUE(wake.signalled());
      EXPECT_FALSE(second.signalled());
      EXPECT_EQ(former_handler_calls.load(), 0);
    }
    // Released by the destructor: the former handler is back, and another object may catch.
    ASSERT_EQ(std::raise(signo), 0);
    EXPECT_EQ(former_handler_calls.load(), 1);
    {
      platform::StopNotifier next;
      EXPECT_TRUE(next.CatchStopSignals());
    }
    std::signal(signo, saved);
  }
}

}  // namespace
