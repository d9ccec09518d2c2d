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
  // taken a round that was due (its queued visits first), both its tasks asleep again.
  void Step(int seconds) {
    for (int s = 0; s < seconds; s += 5) {
      clock_.Advance(5s);
      ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(2); }, 10s));
    }
  }
  int64_t Held(const std::string& addr) const { return TEST_Peer::Size(pool_, addr); }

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
  Step(5);  // t = 5: the clock has its first reading
  c.Visit(idle.addr());
  c.Visit(busy.addr());
  Step(115);             // t = 120: the first round; nothing is older than 120 s
  c.Visit(edge.addr());  // visited at t = 120
  for (const auto* p : {&idle, &busy, &edge}) EXPECT_EQ(Held(p->addr()), 1) << p->addr();
  Step(80);  // t = 200
  c.Visit(busy.addr());
  Step(40);  // t = 240: the second round
  // The idle address goes although a more recent one is still in use; the one idle for exactly
  // the life cycle stays.
  EXPECT_EQ(Held(idle.addr()), 0);
  EXPECT_EQ(Held(busy.addr()), 1);
  EXPECT_EQ(Held(edge.addr()), 1);
  EXPECT_TRUE(base::Eventually([&] { return test::ServerConnections(idle.addr()) == 0; }, 10s));
  EXPECT_EQ(test::ServerConnections(busy.addr()), 1);
  EXPECT_EQ(test::ServerConnections(edge.addr()), 1);
  // The next use dials anew, and the runner keeps the address afresh: in use, it stays while the
  // others go.
  ASSERT_TRUE(pool_.get(idle.addr()).ok());
  EXPECT_EQ(Held(idle.addr()), 1);
  c.Visit(idle.addr());
  Step(160);  // t = 400
  c.Visit(idle.addr());
  Step(80);  // t = 480: the fourth round
  EXPECT_EQ(Held(idle.addr()), 1);
  EXPECT_EQ(Held(busy.addr()), 0);
  EXPECT_EQ(Held(edge.addr()), 0);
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
