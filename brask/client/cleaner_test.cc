// The idle cleaner on a fake clock, over a real pool and in-process peers.
#include "brask/client/cleaner.h"
#include "brask/client/test_peer.h"

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

class CleanerTest : public ::testing::Test {
 protected:
  CleanerTest() : pool_({WithConMax(1), WithConTimeOut(5000)}) {}

  // Moves the clock in steps of the clock period; after each the cleaner has read the clock and
  // both its tasks are asleep again.
  void Step(cleaner& c, int seconds) {
    for (int s = 0; s < seconds; s += 5) {
      clock_.Advance(5s);
      const int64_t wall =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
              .count();
      ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::now(c) == wall; }, 10s));
      clock_.WaitForSleepers(2);
    }
  }
  void VisitAndWait(cleaner& c, const std::string& addr) {
    const int64_t seen = TEST_Peer::visits(c);
    c.Visit(addr);
    ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::visits(c) > seen; }, 10s));
    clock_.WaitForSleepers(2);
  }

  base::FakeClock clock_;
  connPool pool_;
};

TEST_F(CleanerTest, IdleAddressesGoWithTheirConnectionsWhileOthersAreInUse) {
  peers::BraskPeer idle, busy, edge;
  ASSERT_TRUE(pool_.get(idle.addr()).ok());
  ASSERT_TRUE(pool_.get(busy.addr()).ok());
  ASSERT_TRUE(pool_.get(edge.addr()).ok());
  cleaner c(120s, pool_, nullptr, clock_);
  clock_.WaitForSleepers(2);
  Step(c, 5);  // t = 5: the clock has its first reading
  VisitAndWait(c, idle.addr());
  VisitAndWait(c, busy.addr());
  Step(c, 115);  // t = 120: the first round; nothing is older than 120 s
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::rounds(c) == 1; }, 10s));
  VisitAndWait(c, edge.addr());  // visited at t = 120
  EXPECT_EQ(TEST_Peer::known(c), 3u);
  EXPECT_EQ(TEST_Peer::Size(pool_, idle.addr()), 1);
  Step(c, 80);  // t = 200
  VisitAndWait(c, busy.addr());
  Step(c, 40);  // t = 240: the second round
  ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::rounds(c) == 2; }, 10s));
  // The idle address goes although a more recent one is still in use; the one idle for exactly
  // the life cycle stays.
  EXPECT_EQ(TEST_Peer::Size(pool_, idle.addr()), 0);
  EXPECT_EQ(TEST_Peer::Size(pool_, busy.addr()), 1);
  EXPECT_EQ(TEST_Peer::Size(pool_, edge.addr()), 1);
  EXPECT_EQ(TEST_Peer::known(c), 2u);
  EXPECT_TRUE(base::Eventually([&] { return test::ServerConnections(idle.addr()) == 0; }, 10s));
  EXPECT_EQ(test::ServerConnections(busy.addr()), 1);
  // The next use dials anew.
  ASSERT_TRUE(pool_.get(idle.addr()).ok());
  EXPECT_EQ(TEST_Peer::Size(pool_, idle.addr()), 1);
}

TEST_F(CleanerTest, StopEndsTheTasksAndLaterVisitsDoNotWait) {
  auto c = std::make_unique<cleaner>(120s, pool_, nullptr, clock_);
  clock_.WaitForSleepers(2);
  c->Stop();
  for (int i = 0; i < 2000; ++i) c->Visit("a:1");  // more than the queue holds
  c.reset();
  EXPECT_EQ(clock_.sleepers(), 0);
}

}  // namespace
}  // namespace brask::client
