// The table of asynchronous result queues.
#include "vemor/instance/async_chan.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vemor::instance {
namespace {

ActMsg Msg(int code) {
  ActMsg m;
  m.AsyncCode = code;
  return m;
}

TEST(AsyncChanTest, SecondAllocIsRefusedAndKeepsTheFirstQueue) {
  AsyncChanTable t;
  ChanResult first = t.AllocChan("h1");
  ASSERT_NE(first.amc, nullptr);
  EXPECT_TRUE(first.err.nil());
  EXPECT_EQ(first.amc->capacity(), 100u);
  ChanResult second = t.AllocChan("h1");
  EXPECT_EQ(second.amc, nullptr);
  EXPECT_EQ(second.err, errRepeat);
  EXPECT_EQ(second.err.text(), "wrapper handle repeat acquire async chan");
  EXPECT_EQ(t.QueryChan("h1").amc, first.amc);
}

TEST(AsyncChanTest, FreeForgetsAndAllocStartsAfresh) {
  AsyncChanTable t;
  ResultQueuePtr old = t.AllocChan("h1").amc;
  // Leaves a message in the old queue, so that size 0 below proves the new queue did not inherit
  // it.
  ASSERT_TRUE(old->TryPush(Msg(1)));
  EXPECT_TRUE(t.FreeChan("h1").nil());
  ChanResult q = t.QueryChan("h1");
  EXPECT_EQ(q.amc, nullptr);
  EXPECT_EQ(q.err, errInvalid);
  EXPECT_EQ(q.err.text(), "invalid wrapper handle, can't find channel");
  ResultQueuePtr fresh = t.AllocChan("h1").amc;
  ASSERT_NE(fresh, nullptr);
  // The old pointer still owns its queue, so the address cannot be reused and unequal pointers
  // mean separate queues.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_FALSE(fresh->closed());
}

TEST(AsyncChanTest, ReaderDrainsAReleasedQueueThenSeesTheEnd) {
  AsyncChanTable t;
  ResultQueuePtr q = t.AllocChan("h1").amc;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q->Push(Msg(i)));
  (void)t.FreeChan("h1");
  EXPECT_FALSE(q->Push(Msg(4)));  // nothing enters a released queue
  // Closing stops Push at once, but Pop only when the queue is empty: 1 to 3 still come out in
  // order, and the next Pop returns nothing instead of blocking.
  for (int i = 1; i <= 3; ++i) {
    auto m = q->Pop();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->AsyncCode, i);
  }
  EXPECT_FALSE(q->Pop().has_value());
}

TEST(AsyncChanTest, UnknownHandlesAndExactComparison) {
  AsyncChanTable t;
  EXPECT_TRUE(t.FreeChan("nobody").nil());
  ResultQueuePtr q = t.AllocChan("h1").amc;
  EXPECT_EQ(t.QueryChan("H1").err, errInvalid);
  // The length 3 keeps the trailing NUL in the key; a comparison that stopped at the NUL would
  // match "h1".
  EXPECT_EQ(t.QueryChan(std::string("h1\0", 3)).err, errInvalid);
  (void)t.FreeChan("h2");
  EXPECT_EQ(t.QueryChan("h1").amc, q);
  EXPECT_EQ(t.QueryChan("h2").err, errInvalid);  // freeing an unknown handle made no queue
}

TEST(AsyncChanTest, FreeChanIfLeavesALaterQueueAlone) {
  AsyncChanTable t;
  ResultQueuePtr old = t.AllocChan("h1").amc;
  (void)t.FreeChan("h1");
  ResultQueuePtr fresh = t.AllocChan("h1").amc;
  // Stands for a late clean-up by the first owner, whose queue is no longer the entry of h1.
  t.FreeChanIf("h1", old);
  EXPECT_EQ(t.QueryChan("h1").amc, fresh);
  EXPECT_FALSE(fresh->closed());
  t.FreeChanIf("h1", fresh);
  EXPECT_EQ(t.QueryChan("h1").err, errInvalid);
  EXPECT_TRUE(fresh->closed());
}

TEST(AsyncChanTest, ConcurrentWorkersAndDeliverers) {
  AsyncChanTable t;
  constexpr int kSessions = 8;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    const std::string hdl = "s" + std::to_string(s);
    // Allocated before the threads start, so the deliverer's first QueryChan finds it. The worker
    // holds its own pointer, which keeps the queue readable after FreeChan drops the table's.
    ResultQueuePtr q = t.AllocChan(hdl).amc;
    ASSERT_NE(q, nullptr);
    threads.emplace_back([&t, hdl] {  // engine thread
      // 300 messages exceed the capacity of 100, so a deliverer can finish only after its worker
      // has taken at least 200.
      for (int i = 0; i < 300; ++i) {
        ChanResult r = t.QueryChan(hdl);
        ASSERT_NE(r.amc, nullptr);
        ASSERT_TRUE(r.amc->Push(Msg(i)));
      }
      (void)t.FreeChan(hdl);
    });
    threads.emplace_back([q] {  // worker
      int want = 0;
      while (auto m = q->Pop()) EXPECT_EQ(m->AsyncCode, want++);
      // The loop ends once the queue is closed and drained; reaching 300 shows that no message was
      // lost on the way.
      EXPECT_EQ(want, 300);
    });
  }
  // FreeChan is the deliverer's last step, so the table is checked only after the joins.
  for (auto& th : threads) th.join();
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_EQ(t.QueryChan("s" + std::to_string(s)).err, errInvalid);  // every queue was freed
  }
}

}  // namespace
}  // namespace vemor::instance
