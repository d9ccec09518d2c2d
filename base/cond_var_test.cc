#include "base/cond_var.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/clock.h"
#include "base/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Hand-overs where the state changes under the lock and the notify comes after it is given up:
// a wake-up lost between a waiter's check and its sleep shows as a wait that runs into its
// deadline.
TEST(CondVarTest, NoWakeUpIsLostWhenNotifiedAfterTheLock) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "notify_all" : "notify_one");
    std::mutex mu;
    CondVar cv;
    int turn = 0;  // guarded by mu; even: the first task's turn, odd: the second's
    constexpr int kRounds = 5000;
    std::atomic<int> missed{0};
    auto side = [&](int parity) {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lk(mu);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        if (!cv.wait_until(lk, std::stop_token{}, deadline, [&] { return turn % 2 == parity; })) {
          ++missed;
          return;
        }
        ++turn;
        lk.unlock();
        if (all) {
          cv.notify_all();
        } else {
          cv.notify_one();
        }
      }
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(turn, 2 * kRounds);
  }
}

TEST(CondVarTest, StopAndDeadlineEndWaitsWithThePredicate) {
  std::mutex mu;
  CondVar cv;
  {  // a stop ends both stop-aware waits
    std::stop_source stop;
    std::atomic<int> ended{0};
    int waiting = 0;  // guarded by mu
    std::thread w1([&] {
      std::unique_lock lk(mu);
      ++waiting;
      EXPECT_FALSE(cv.wait(lk, stop.get_token(), [] { return false; }));
      EXPECT_TRUE(lk.owns_lock());
      ++ended;
    });
    std::thread w2([&] {
      std::unique_lock lk(mu);
      ++waiting;
      EXPECT_FALSE(cv.wait_until(lk, stop.get_token(), std::chrono::steady_clock::now() + 1h,
                                 [] { return false; }));
      ++ended;
    });
    // Both counted themselves under mu and free it only inside their wait: once mu is ours with
    // the count at 2, both wait.
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard lk(mu);
      return waiting == 2;
    }));
    stop.request_stop();
    w1.join();
    w2.join();
    EXPECT_EQ(ended.load(), 2);
  }
  {  // a deadline ends the wait with pred(), and a stop requested before the wait returns pred()
    std::unique_lock lk(mu);
    EXPECT_FALSE(cv.wait_until(lk, std::stop_token{}, std::chrono::steady_clock::now() + 20ms,
                               [] { return false; }));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(cv.wait(lk, stopped.get_token(), [] { return true; }));
  }
}

TEST(CondVarTest, WaitsOnTheFakeClock) {
  FakeClock clock;
  std::mutex mu;
  CondVar cv;
  bool ready = false;           // guarded by mu
  bool got[2] = {true, false};  // written by one task each, read after both joined
  std::thread timed([&] {       // ends at its deadline on the fake clock
    std::unique_lock lk(mu);
    got[0] = clock.WaitUntil(cv, lk, clock.Now() + 5s, {}, [&] { return ready; });
  });
  clock.WaitForSleepers(1);
  clock.Advance(5s);
  timed.join();
  std::thread woken([&] {  // ends when notified
    std::unique_lock lk(mu);
    got[1] = clock.WaitUntil(cv, lk, clock.Now() + 1h, {}, [&] { return ready; });
  });
  clock.WaitForSleepers(1);
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  woken.join();
  EXPECT_FALSE(got[0]);
  EXPECT_TRUE(got[1]);
}

// Two tasks hand a number back and forth through two events, each wait-up kept when it comes
// first: what was written before a Post is what the woken task reads.
TEST(EventTest, HandsOverWhatWasWrittenBeforePost) {
  Event to_b, to_a;
  uint32_t value = 0;  // written by the task whose turn it is; wraps
  constexpr int kRounds = 5000;
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      to_b.Wait();
      value = value * 3 + 1;
      to_a.Post();
    }
  });
  uint32_t want = 0;
  for (int i = 0; i < kRounds; ++i) {
    value += 1;
    want = (want + 1) * 3 + 1;
    to_b.Post();
    to_a.Wait();
    ASSERT_EQ(value, want);
  }
  b.join();
  Event kept;
  kept.Post();
  kept.Post();  // one is kept
  kept.Wait();
}

}  // namespace
}  // namespace base
