// The back-off of failed addresses, on a fake clock.
#include "brask/client/backoff.h"

#include <gtest/gtest.h>

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

TEST(BackoffTest, OneSecondDoublingToThirtyClearedBySuccess) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_FALSE(b.PassedOver("a:1"));
  b.Failed("a:1");
  EXPECT_TRUE(b.PassedOver("a:1"));
  b.Failed("a:1");  // a call that was in flight together: the same back-off
  EXPECT_EQ(b.Current("a:1"), 1s);
  clock.Advance(999ms);
  EXPECT_TRUE(b.PassedOver("a:1"));
  clock.Advance(1ms);
  EXPECT_FALSE(b.PassedOver("a:1"));
  // Failing again after each back-off: 2, 4, 8, 16, then 30 s for good.
  for (auto want : {2s, 4s, 8s, 16s, 30s, 30s}) {
    b.Failed("a:1");
    EXPECT_EQ(b.Current("a:1"), want);
    clock.Advance(want - 1ms);
    EXPECT_TRUE(b.PassedOver("a:1"));
    clock.Advance(1ms);
    EXPECT_FALSE(b.PassedOver("a:1"));
  }
  b.Succeeded("a:1");
  b.Failed("a:1");
  EXPECT_EQ(b.Current("a:1"), 1s);  // the first success cleared it
  b.Succeeded("a:1");
  EXPECT_EQ(b.Size(), 0u);
  // Failing again long after the last back-off starts afresh.
  b.Failed("c:3");
  clock.Advance(1s);
  b.Failed("c:3");
  clock.Advance(2s + 60s);
  b.Failed("c:3");
  EXPECT_EQ(b.Current("c:3"), 1s);
}

TEST(BackoffTest, PassedOverCandidatesGoLastSoonestEndingFirst) {
  base::FakeClock clock;
  addrBackoff b(clock);
  const V cands = {"a:1", "b:2", "c:3", "d:4"};
  EXPECT_EQ(b.Order(cands), cands);
  b.Failed("a:1");
  clock.Advance(1s);
  b.Failed("a:1");  // 2 s from now
  b.Failed("c:3");  // 1 s from now
  EXPECT_EQ(b.Order(cands), (V{"b:2", "d:4", "c:3", "a:1"}));
  clock.Advance(1s);
  EXPECT_EQ(b.Order(cands), (V{"b:2", "c:3", "d:4", "a:1"}));
  b.Failed("b:2");
  b.Failed("d:4");
  EXPECT_EQ(b.Order(cands).size(), 4u);  // all passed over: still all tried, in turn
}

TEST(BackoffTest, AddressesAPeerNamesCostBoundedMemory) {
  base::FakeClock clock;
  addrBackoff b(clock);
  for (std::size_t i = 0; i < 3 * addrBackoff::kMax; ++i) b.Failed("10.0.0.1:" + std::to_string(i));
  EXPECT_EQ(b.Size(), addrBackoff::kMax);
  EXPECT_TRUE(b.PassedOver("10.0.0.1:" + std::to_string(3 * addrBackoff::kMax - 1)));
}

}  // namespace
}  // namespace brask::client
