/*
 * Exercises the mutex under contention and the event's auto-reset, time-out and cross-thread
 * wake-up, plus the -1 answers to NULL. Each test makes its own object and destroys it once any
 * threads using it are joined.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(ZarvoMutexTest, GuardsACounterAndRefusesNull) {
  native_mutex_t* m = native_mutex_create("m", 0);
  ASSERT_NE(m, nullptr);
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      // The 0 does not make this a try-lock: the call blocks, so contention alone cannot fail the
      // assertion.
      ASSERT_EQ(native_mutex_take(m, 0), 0);
      ++counter;
      ASSERT_EQ(native_mutex_given(m), 0);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads add 10000 each; overlapping increments could lose updates and leave less.
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(native_mutex_destroy(m), 0);
  EXPECT_EQ(native_mutex_take(nullptr, 0), -1);
  EXPECT_EQ(native_mutex_given(nullptr), -1);
  EXPECT_EQ(native_mutex_destroy(nullptr), -1);
}

TEST(ZarvoEventTest, AutoResetAndTimeout) {
  native_event_t* e = native_event_create("e", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(native_event_set(e), 0);
  EXPECT_EQ(native_event_set(e), 0);
  EXPECT_EQ(native_event_wait(e, 1000), 0);
  EXPECT_EQ(native_event_wait(e, 0), 1);  // two sets are one signal, consumed by the wait
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(native_event_wait(e, 100), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(native_event_destroy(e), 0);
  EXPECT_EQ(native_event_set(nullptr), -1);
  EXPECT_EQ(native_event_wait(nullptr, 0), -1);
  EXPECT_EQ(native_event_destroy(nullptr), -1);
}

TEST(ZarvoEventTest, WakesAWaiterOnAnotherThread) {
  native_event_t* e = native_event_create(nullptr, 0);
  ASSERT_NE(e, nullptr);
  std::atomic<int> result{-5};
  std::thread waiter([&] { result = native_event_wait(e, NATIVE_EVENT_WAIT_FOREVER); });
  // This may run before the waiter waits; the flag then stays set and the wait returns at once, so
  // either order passes.
  native_event_set(e);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  native_event_destroy(e);
}

}  // namespace
