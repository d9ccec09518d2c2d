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

// With a longest period, a kind that keeps repeating doubles its period at each line let
// through (15, 30, 60 ... s, up to the longest), so the lines of a failure grow with the
// logarithm of its length; a pause of a whole period starts it again from the period. Without
// one the period stays.
TEST(RepeatLimitTest, AKindThatKeepsRepeatingLengthensItsPeriod) {
  const Clock::time_point t0{};
  auto passed = [&](RepeatLimit& limit, Clock::time_point from, Clock::duration length) {
    std::vector<long> at;  // seconds from `from` of the lines let through
    for (auto t = from; t < from + length; t += 3s) {
      if (limit.Admit("zoo", t) >= 0) {
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - from).count());
      }
    }
    return at;
  };
  RepeatLimit growing(15s, 1h);
  EXPECT_EQ(passed(growing, t0, 300s), (std::vector<long>{0, 15, 45, 105, 225}));
  // After a pause longer than the last period: from 15 s again; 30 min of it: 7 lines.
  const auto later = t0 + 1000s;
  EXPECT_EQ(passed(growing, later, 1800s), (std::vector<long>{0, 15, 45, 105, 225, 465, 945}));
  RepeatLimit capped(15s, 40s);
  EXPECT_EQ(passed(capped, t0, 150s), (std::vector<long>{0, 15, 45, 87, 129}));
  RepeatLimit flat(15s);
  EXPECT_EQ(passed(flat, t0, 60s), (std::vector<long>{0, 15, 30, 45}));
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
