#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeOnlyWhenTimeIsReached) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(10s));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(9s);
  EXPECT_TRUE(clock.Settled(1));  // still asleep, until a time ahead
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClockTest, StopInterruptsSleep) {
  FakeClock clock;
  std::jthread t([&](std::stop_token st) { EXPECT_FALSE(clock.SleepFor(1h, st)); });
  clock.WaitForSleepers(1);
  t.request_stop();
  t.join();
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(RealClockTest, StopInterruptsSleep) {
  TaskGroup tasks;
  std::atomic<bool> result{true};
  tasks.Spawn([&](std::stop_token st) { result = Clock::Real().SleepFor(1h, st); });
  // The real clock counts no sleepers: a short real wait lets the task get into its sleep (a
  // stop that comes first ends it with the same result).
  std::this_thread::sleep_for(10ms);
  tasks.StopAndJoin();
  EXPECT_FALSE(result.load());
}

TEST(TickerTest, SkipsMissedTicks) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  std::atomic<int> ticks{0};
  std::thread t([&] {
    ASSERT_TRUE(ticker.Wait());
    ++ticks;
    ASSERT_TRUE(ticker.Wait());
    ++ticks;
  });
  clock.WaitForSleepers(1);
  clock.Advance(3500ms);  // the first tick is due; the ones at 2 s and 3 s are missed
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 1; }));
  clock.WaitForSleepers(1);
  clock.Advance(499ms);
  EXPECT_TRUE(clock.Settled(1));  // the tick at 4 s is still ahead
  EXPECT_EQ(ticks.load(), 1);
  clock.Advance(1ms);  // the next tick is at 4 s
  t.join();
  EXPECT_EQ(ticks.load(), 2);
}

}  // namespace
}  // namespace base
