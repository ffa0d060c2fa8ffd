#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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
void FormerHandler(int) {
  former_handler_calls.fetch_add(1);
}

TEST(StopNotifier, StopSignalsWakeTheOwnerAndGoBackToTheirFormerHandler) {
  struct sigaction former {};
  former.sa_handler = FormerHandler;
  sigemptyset(&former.sa_mask);
  struct sigaction saved_int {};
  struct sigaction saved_term {};
  ASSERT_EQ(sigaction(SIGINT, &former, &saved_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, &former, &saved_term), 0);
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    former_handler_calls = 0;
    {
      platform::StopNotifier wake;
      ASSERT_TRUE(wake.CatchStopSignals());
      platform::StopNotifier second;
      EXPECT_FALSE(second.CatchStopSignals()) << "two objects held the stop signals";
      EXPECT_FALSE(wake.signalled());
      ASSERT_EQ(raise(signo), 0);
      wake.Wait();  // returns: the handler notified
      EXPECT_TRUE(wake.signalled());
      EXPECT_FALSE(second.signalled());
      EXPECT_EQ(former_handler_calls.load(), 0);
    }
    // Released by the destructor: the former handler is back, and another object may catch.
    ASSERT_EQ(raise(signo), 0);
    EXPECT_EQ(former_handler_calls.load(), 1);
    platform::StopNotifier next;
    EXPECT_TRUE(next.CatchStopSignals());
  }
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
