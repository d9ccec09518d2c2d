/*
 * Checks that Chan keeps order, wakes blocked callers and reports why a wait ended, with one short
 * test of WaitGroup at the end. The threaded tests follow one pattern: start a thread that blocks,
 * let it get into its wait, fire the event under test, then join. Where the wait runs on a
 * FakeClock, WaitForSleepers confirms that the thread has armed its wake-up; otherwise a short
 * real sleep has to do. A wake-up that never came would show as a join that hangs, not as a failed
 * expectation.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/wait_group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedFifoAndTryPushWhenFull) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TryPush(1));
  EXPECT_TRUE(c.TryPush(2));
  EXPECT_FALSE(c.TryPush(3));
  EXPECT_EQ(*c.Pop(), 1);
  EXPECT_EQ(*c.Pop(), 2);
  // Empty but still open, so the bounded Pop has to run out its time and not report kClosed.
  int v = 0;
  EXPECT_EQ(c.Pop(v, 10ms), PopStatus::kTimeout);
}

TEST(ChanTest, CloseWakesEveryWaiterAndDrains) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Push(7));
  // The 7 fills the only slot, so this push waits for room and Close is what ends it.
  std::thread blocked_pusher([&] { EXPECT_FALSE(c.Push(8)); });
  Chan<int> empty(1);
  std::thread blocked_reader([&] { EXPECT_FALSE(empty.Pop().has_value()); });
  std::this_thread::sleep_for(20ms);  // real time for both to block (nothing marks it)
  c.Close();
  empty.Close();
  blocked_pusher.join();
  blocked_reader.join();
  EXPECT_EQ(*c.Pop(), 7);  // queued before Close
  int v;
  EXPECT_EQ(c.Pop(v, 1s), PopStatus::kClosed);
  EXPECT_FALSE(c.Push(1));
}

TEST(ChanTest, RendezvousPushWaitsForReader) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TryPush(1));  // nobody is reading
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Push(5));
    // Set only after Push returns, so a true value means that a reader has taken the 5.
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);  // real time in which the push must not end
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(*c.Pop(), 5);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_FALSE(c.PushFor(9, 10ms));  // not taken in time: withdrawn
  EXPECT_EQ(c.size(), 0u);
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> c(cap);
    std::atomic<long> sum{0};
    std::vector<std::thread> readers, writers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&] {
        while (auto v = c.Pop()) sum += *v;
      });
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&] {
        for (int i = 1; i <= 500; ++i) ASSERT_TRUE(c.Push(i));
      });
    // Writers finish before Close because Push returns false on a closed channel. The readers then
    // drain what is queued, and their loops end on nullopt.
    for (auto& t : writers) t.join();
    c.Close();
    for (auto& t : readers) t.join();
    // Each writer adds 500 * 501 / 2 = 125250, so four give 501000.
    EXPECT_EQ(sum.load(), 4L * 500 * 501 / 2);
  }
}

// Bounded waits end at their deadline on the injected clock, or at once when stopped; a value or a
// close that comes first wins.
TEST(ChanTest, DeadlineOnTheClockAndStopEndWaits) {
  enum End { kValue, kClose, kDeadline, kStop };
  struct Case {
    const char* name;
    End end;
    PopStatus want;
  } cases[] = {
      {"value", kValue, PopStatus::kOk},
      {"close", kClose, PopStatus::kClosed},
      {"deadline", kDeadline, PopStatus::kTimeout},
      {"stop", kStop, PopStatus::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Chan<int> ch(1);
    std::stop_source stop;
    PopStatus got = PopStatus::kOk;
    int v = 0;
    std::thread reader([&] { got = ch.PopUntil(v, clock, clock.Now() + 10s, stop.get_token()); });
    // The reader computes its deadline from clock.Now() on its own thread. Advancing before it has
    // armed could move that deadline to a time the test never reaches.
    clock.WaitForSleepers(1);
    switch (c.end) {
      case kValue:
        ASSERT_TRUE(ch.TryPush(4));
        break;
      case kClose:
        ch.Close();
        break;
      case kDeadline:
        // 9 s leaves the 10 s deadline ahead; the further 1 s lands exactly on it, which counts as
        // reached.
        clock.Advance(9s);
        EXPECT_EQ(clock.sleepers(), 1);  // not yet
        clock.Advance(1s);
        break;
      case kStop:
        stop.request_stop();
        break;
    }
    reader.join();
    EXPECT_EQ(got, c.want);
    if (c.end == kValue) {
      EXPECT_EQ(v, 4);
    }
    EXPECT_EQ(clock.sleepers(), 0);
  }
}

TEST(ChanTest, PushUntilGivesUpAtTheDeadlineOrStop) {
  FakeClock clock;
  Chan<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  EXPECT_FALSE(full.PushUntil(2, clock, clock.Now()));  // already due: no wait
  std::stop_source stop;
  std::thread pusher(
      [&] { EXPECT_FALSE(full.PushUntil(3, clock, clock.Now() + 1h, stop.get_token())); });
  clock.WaitForSleepers(1);
  // The clock stands still here, so the one-hour deadline cannot be what ends the push.
  stop.request_stop();
  pusher.join();
  Chan<int> rendezvous(0);
  std::thread lonely([&] { EXPECT_FALSE(rendezvous.PushUntil(5, clock, clock.Now() + 1s)); });
  clock.WaitForSleepers(1);
  clock.Advance(1s);
  lonely.join();
  EXPECT_EQ(rendezvous.size(), 0u);  // withdrawn
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts) t.join();
  wg.Add(1);
  // No Done matches this Add, so the wait must time out.
  EXPECT_FALSE(wg.WaitFor(5ms));
}

}  // namespace
}  // namespace base
