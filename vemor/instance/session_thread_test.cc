// The reused worker thread of a pool record.
#include "vemor/instance/session_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>

#include "base/eventually.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;

TEST(SessionThreadTest, WorkersRunOneAfterTheOtherOnOneThreadEachWithItsOwnStopToken) {
  SessionThread t;
  std::thread::id first, second;
  bool second_stopped = true;
  t.Run([&](std::stop_token st) {
    first = std::this_thread::get_id();
    (void)base::Eventually([&] { return st.stop_requested(); }, 60s);
  });
  EXPECT_TRUE(t.joinable());
  t.request_stop();
  t.join();
  EXPECT_FALSE(t.joinable());
  t.Run([&](std::stop_token st) {
    second = std::this_thread::get_id();
    second_stopped = st.stop_requested();  // the first worker's stop does not carry over
  });
  t.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_FALSE(second_stopped);
}

TEST(SessionThreadTest, JoinWaitsUntilWhatTheWorkerHoldsIsGone) {
  SessionThread t;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  t.Run([h = std::move(held)](std::stop_token) {});
  t.join();
  EXPECT_TRUE(watch.expired());
}

// The worker holds the last reference to the owner of the thread: the owner goes on the
// thread itself, which must neither join itself nor touch the gone owner (sanitizers see both).
TEST(SessionThreadTest, OwnerReleasedByItsOwnWorkerEndsCleanly) {
  struct Owner {
    SessionThread t;
    ~Owner() {
      if (t.joinable() && t.on_this_thread()) t.detach();
    }
  };
  // Shared: the release may still touch the semaphore after the waiter woke.
  auto gone = std::make_shared<std::binary_semaphore>(0);
  {
    auto owner = std::make_shared<Owner>();
    struct Signal {
      explicit Signal(std::shared_ptr<std::binary_semaphore> g) : s(std::move(g)) {}
      std::shared_ptr<std::binary_semaphore> s;
      ~Signal() { s->release(); }
    };
    auto sig = std::shared_ptr<Signal>(new Signal{gone});
    // Captures go in reverse order: the owner first, then the signal.
    owner->t.Run([sig, owner](std::stop_token) {});
  }
  EXPECT_TRUE(gone->try_acquire_for(5s));
  // The given-up thread has only its loop's last steps left; let it end before the process does
  // (nothing marks its very end: a wait on the real clock).
  std::this_thread::sleep_for(50ms);
}

TEST(SessionThreadTest, AStuckWorkerIsGivenUpAndTheNextRunsOnANewThread) {
  SessionThread t;
  std::binary_semaphore release{0};
  std::atomic<bool> stuck_ended{false};
  std::thread::id stuck_id, next_id;
  t.Run([&](std::stop_token) {
    stuck_id = std::this_thread::get_id();
    release.acquire();
    stuck_ended = true;
  });
  t.detach();
  EXPECT_FALSE(t.joinable());
  t.Run([&](std::stop_token) { next_id = std::this_thread::get_id(); });
  t.join();
  EXPECT_NE(next_id, std::thread::id());
  release.release();  // the given-up thread ends on its own
  EXPECT_TRUE(base::Eventually([&] { return stuck_ended.load(); }));
  EXPECT_NE(stuck_id, next_id);
}

// A job handed over without a wake-up waits for Wake or a stop (the thread already exists).
TEST(SessionThreadTest, AJobLeftWaitingStartsAtWakeOrAtAStop) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "wake");
    SessionThread t;
    t.Run([](std::stop_token) {});  // makes the thread
    t.join();
    std::atomic<bool> started{false};
    bool saw_stop = false;
    t.Run(
        [&](std::stop_token st) {
          saw_stop = st.stop_requested();
          started = true;
        },
        /*wake=*/false);
    std::this_thread::sleep_for(20ms);  // real time in which nothing may start
    EXPECT_FALSE(started);
    if (by_stop) {
      t.request_stop();
    } else {
      t.Wake();
    }
    t.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(saw_stop, by_stop);
  }
}

}  // namespace
}  // namespace vemor::instance
