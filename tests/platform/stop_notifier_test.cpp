#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/StopNotifier.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#endif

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

#ifdef _WIN32
// Windows delivers a console event by starting kernel32's CtrlRoutine on a new thread of the
// process with the event's number; the test does the same, as a console closing would.
HANDLE SendConsoleEvent(DWORD kind) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) return nullptr;
  return ::CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<uintptr_t>(kind)),
                        0, nullptr);
}

TEST(StopNotifier, EveryConsoleEventStopsAndTheEndingOnesWaitForTheStop) {
  struct Case {
    DWORD kind;
    bool ending;
  };
  const Case cases[] = {{CTRL_C_EVENT, false},
                        {CTRL_BREAK_EVENT, false},
                        {CTRL_CLOSE_EVENT, true},
                        {CTRL_LOGOFF_EVENT, true},
                        {CTRL_SHUTDOWN_EVENT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HANDLE sender = nullptr;
    {
      platform::StopNotifier wake;
      ASSERT_TRUE(wake.CatchStopSignals());
      sender = SendConsoleEvent(c.kind);
      if (sender == nullptr) GTEST_SKIP() << "kernel32 has no CtrlRoutine to deliver the event";
      wake.Wait();
      EXPECT_TRUE(wake.signalled());
      EXPECT_EQ(wake.system_ending(), c.ending);
      // Ctrl+C and Ctrl+Break are answered at once; the others hold on while the stop runs.
      EXPECT_EQ(::WaitForSingleObject(sender, c.ending ? 200 : 10000),
                c.ending ? static_cast<DWORD>(WAIT_TIMEOUT) : WAIT_OBJECT_0);
    }
    // The stop is over: the handler lets Windows end the process (here: returns, handled).
    EXPECT_EQ(::WaitForSingleObject(sender, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeThread(sender, &code));
    EXPECT_EQ(code, 1u) << "the event was not handled";
    ::CloseHandle(sender);
  }
}
#endif

}  // namespace
