#include "base/repeat_limit.h"

#include <gtest/gtest.h>

#include "base/backoff.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimitTest, FirstLineOfAKindPassesTheRestAreCountedUntilThePeriodEnds) {
  RepeatLimit limit(10s);
  const Clock::time_point t0{};
  EXPECT_EQ(limit.Admit("a", t0), 0);
  EXPECT_EQ(limit.Admit("b", t0), 0);  // another kind is not held back
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(limit.Admit("a", t0 + i * 1s), -1);
  EXPECT_EQ(limit.Admit("a", t0 + 10s), 5);  // with the count left out
  EXPECT_EQ(limit.Admit("a", t0 + 11s), -1);
  EXPECT_EQ(limit.Admit("a", t0 + 12s), -1);
  // A change of state: the pending count comes back and the next line passes at once.
  const auto pending = limit.Clear();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (std::pair<std::string, std::int64_t>{"a", 2}));
  EXPECT_EQ(limit.Admit("a", t0 + 13s), 0);
}

TEST(BackoffTest, DoublesToItsMostAndASuccessResetsIt) {
  Backoff b(100ms, 1s);
  Clock::time_point now{};
  EXPECT_TRUE(b.Ready(now));
  const Clock::duration waits[] = {100ms, 200ms, 400ms, 800ms, 1s, 1s};
  for (const auto w : waits) {
    b.Failed(now);
    EXPECT_FALSE(b.Ready(now + w - 1ms));
    now += w;
    EXPECT_TRUE(b.Ready(now));
  }
  b.Succeeded();
  EXPECT_TRUE(b.Ready(now));
  b.Failed(now);
  EXPECT_FALSE(b.Ready(now + 99ms));
  EXPECT_TRUE(b.Ready(now + 100ms));
}

}  // namespace
}  // namespace base
