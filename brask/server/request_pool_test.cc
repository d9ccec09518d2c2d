#include "brask/server/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/eventually.h"

namespace brask::server {
namespace {

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Jobs that hold their task until the gate opens.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0}, done{0};
  std::function<void()> Job() {
    return [this] {
      ++started;
      opened.wait();
      ++done;
    };
  }
};

TEST(RequestPoolTest, TakesTasksPlusQueueThenRefusesAtOnce) {
  // A sanitizer runtime starts a helper thread of its own at the first thread creation: let it
  // exist before counting.
  std::thread([] {}).join();
  // The joined thread itself may still be counted until it is reaped: count once it is gone.
  const int settled = ThreadsOfThisProcess();
  base::Eventually([&] { return ThreadsOfThisProcess() < settled; },
                   std::chrono::milliseconds(200));
  struct Case {
    std::size_t tasks, queue;
  };
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{3, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.tasks << " tasks, queue " << c.queue);
    Gate gate;
    const int before = ThreadsOfThisProcess();
    // Outlives the pool: the pool's end may still run the job that sets it.
    std::atomic<bool> ran{false};
    {
      RequestPool pool(c.tasks, c.queue);
      EXPECT_EQ(ThreadsOfThisProcess(), before + static_cast<int>(c.tasks));
      for (std::size_t i = 0; i < c.tasks + c.queue; ++i) {
        auto job = gate.Job();
        ASSERT_TRUE(pool.TrySubmit(job)) << i;
        // Wait for each task to hold its job, so the next one counts as queued.
        if (i < c.tasks) {
          ASSERT_TRUE(base::Eventually([&] { return gate.started == static_cast<int>(i + 1); }));
        }
      }
      std::function<void()> extra = [&] { ran = true; };
      EXPECT_FALSE(pool.TrySubmit(extra));
      ASSERT_TRUE(extra) << "a refused job stays with the caller";
      EXPECT_EQ(ThreadsOfThisProcess(), before + static_cast<int>(c.tasks));
      gate.open.set_value();
      // Once the tasks are free again, a job is taken.
      EXPECT_TRUE(base::Eventually([&] { return pool.TrySubmit(extra); }));
    }
    EXPECT_EQ(gate.done, static_cast<int>(c.tasks + c.queue));
    // A joined thread can still be counted for a moment, until the system has reaped it.
    EXPECT_TRUE(base::Eventually([&] { return ThreadsOfThisProcess() == before; }))
        << ThreadsOfThisProcess() << " threads, " << before << " before";
  }
}

// Jobs still queued at destruction run before the tasks end; nothing is dropped.
TEST(RequestPoolTest, DestructionRunsWhatWasTaken) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    RequestPool pool(1, 4);
    auto hold = gate.Job();
    ASSERT_TRUE(pool.TrySubmit(hold));
    ASSERT_TRUE(base::Eventually([&] { return gate.started == 1; }));
    for (int i = 0; i < 4; ++i) {
      std::function<void()> job = [&] { ++ran; };
      ASSERT_TRUE(pool.TrySubmit(job));
    }
    gate.open.set_value();
  }
  EXPECT_EQ(ran, 4);
}

TEST(RequestPoolTest, DefaultCoversEverySessionAndAtLeast64) {
  struct Case {
    int64_t max;
    std::size_t want;
  };
  for (Case c : {Case{0, 64}, Case{10, 64}, Case{32, 64}, Case{100, 200}, Case{-1, 64}}) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(DefaultCallTasks(c.max), c.want);
  }
}

}  // namespace
}  // namespace brask::server
