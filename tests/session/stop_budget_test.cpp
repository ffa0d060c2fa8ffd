/*
 * Checks that every hold on a stop budget sees the same deadline, that the deadline goes when the
 * last hold is released, and that the configured seconds are parsed strictly. Begin() hands out
 * the holds, and ownership of one can move without disturbing the deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session/StopBudget.h"

namespace {

using namespace std::chrono_literals;

TEST(StopBudget, OneDeadlineWhileAnyHoldLives) {
  StopBudget budget;
  budget.set_budget(5s);
  EXPECT_FALSE(budget.Deadline().has_value());
  StopBudget::Hold run_stop = budget.Begin();
  const auto deadline = budget.Deadline();
  ASSERT_TRUE(deadline.has_value());
  {
    // A second party joining the stop (the logout after the run) shares its deadline.
    StopBudget::Hold logout = budget.Begin();
    EXPECT_EQ(budget.Deadline(), deadline);
  }
  EXPECT_EQ(budget.Deadline(), deadline);
  StopBudget::Hold moved = std::move(run_stop);
  run_stop.Release();  // empty after the move: releases nothing
  EXPECT_EQ(budget.Deadline(), deadline);
  EXPECT_FALSE(budget.Spent());
  moved.Release();
  EXPECT_FALSE(budget.Deadline().has_value());

  budget.set_budget(0s);
  // With a budget of zero the hold is spent as soon as Begin() returns, so no sleep is needed.
  StopBudget::Hold spent = budget.Begin();
  EXPECT_TRUE(budget.Spent());
}

TEST(StopBudget, ConfigurationValue) {
  struct Case {
    const char* text;
    bool ok;
    std::chrono::milliseconds value;
  } cases[] = {
      {"20", true, 20s}, {"0", true, 0s},       {"86400", true, 86400s}, {"86401", false, 0s},
      {"", false, 0s},   {"1.5", false, 0s},    {"-3", false, 0s},       {" 5", false, 0s},
      {"5s", false, 0s}, {"999999", false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, which no accepted case yields, so a parse that succeeds without writing the
    // value fails below.
    std::chrono::milliseconds value{-1};
    EXPECT_EQ(StopBudget::ParseSeconds(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
