#include "pelkin/job_queue.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <vector>

#include "base/eventually.h"

namespace pelkin {
namespace {

// Jobs run one at a time in post order; beyond the capacity a post is refused and counted; the
// destructor waits for the job that runs and drops the queued ones.
TEST(JobQueueTest, BoundedInOrderAndDropsWhatWaitsAtTheEnd) {
  std::mutex mu;
  std::vector<int> ran;
  std::latch release(1), again(1);  // outlive the queue: its destructor waits for a job
  {
    JobQueue q(3);
    ASSERT_TRUE(q.Post([&] { release.wait(); }));  // holds the worker
    ASSERT_TRUE(base::Eventually([&] { return q.waiting() == 0; }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(q.Post([&, i] {
        std::lock_guard lk(mu);
        ran.push_back(i);
      }));
    }
    EXPECT_FALSE(q.Post([] {}));
    EXPECT_FALSE(q.Post([] {}));
    EXPECT_EQ(q.waiting(), 3u);
    EXPECT_EQ(q.dropped(), 2);
    release.count_down();
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard lk(mu);
      return ran.size() == 3;
    }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));

    ASSERT_TRUE(q.Post([&] {
      again.wait();
      // Ends only once the destructor has dropped the queued jobs, so that it finds this one
      // still running however the two threads are scheduled.
      (void)base::Eventually([&] { return q.waiting() == 0; });
    }));
    ASSERT_TRUE(base::Eventually([&] { return q.waiting() == 0; }));
    ASSERT_TRUE(q.Post([&] { ran.push_back(99); }));
    ASSERT_TRUE(q.Post([] { throw 1; }));
    again.count_down();  // the destructor waits for this one and drops the two behind it
  }
  EXPECT_EQ(ran.size(), 3u);
}

TEST(JobQueueTest, AThrowingJobDoesNotStopTheQueue) {
  JobQueue q;
  std::latch done(1);
  ASSERT_TRUE(q.Post([] { throw 1; }));
  ASSERT_TRUE(q.Post([&] { done.count_down(); }));
  done.wait();
}

}  // namespace
}  // namespace pelkin
