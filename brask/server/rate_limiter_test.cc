#include "brask/server/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brask::server {
namespace {

using std::chrono::milliseconds;

int Admitted(RateLimiter& l, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.Allow() ? 1 : 0;
  return n;
}

TEST(RateLimiterTest, BucketStartsFullAndRefillsAtItsRate) {
  base::FakeClock clock;
  RateLimiter l(RateLimiter::FromSection(20, 10), clock);  // one token per 20 ms, 10 at most
  EXPECT_EQ(Admitted(l, 15), 10);
  clock.Advance(milliseconds(20));
  EXPECT_EQ(Admitted(l, 5), 1);
  clock.Advance(milliseconds(100));
  EXPECT_EQ(Admitted(l, 10), 5);
  clock.Advance(std::chrono::hours(1));  // never more than the bucket holds
  EXPECT_EQ(Admitted(l, 20), 10);
}

TEST(RateLimiterTest, SectionValues) {
  struct Case {
    long long rate_ms, burst;
    int first_admitted;  // of 50 calls at one instant
  } cases[] = {
      {0, 5, 50},     // unlimited rate admits everything, whatever the bucket
      {-3, 0, 50},    // negative: unlimited too
      {20, 0, 0},     // a bucket of 0 with a finite rate refuses every call
      {100, 10, 10},  // ten a second, ten at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate_ms << "/" << c.burst);
    base::FakeClock clock;
    RateLimiter l(RateLimiter::FromSection(c.rate_ms, c.burst), clock);
    EXPECT_EQ(Admitted(l, 50), c.first_admitted);
  }
}

TEST(RateLimiterTest, ZeroBucketStaysClosedOverTime) {
  base::FakeClock clock;
  RateLimiter l(RateLimiter::FromSection(20, 0), clock);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(l.Allow());
}

}  // namespace
}  // namespace brask::server
