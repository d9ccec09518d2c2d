// Rolling numbers and timings, the default metric collector and the health verdict, on a fake
// clock.
#include "brask/client/internal/rolling/rolling.h"

#include <gtest/gtest.h>

#include "brask/client/internal/metric_collector/metric_collector.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class RollingTest : public ::testing::Test {
 protected:
  // A start at 0 would make Timing take its cached list as never built, since 0 is its mark for
  // that.
  RollingTest() { clock_.SetWall(base::Clock::wall_time_point(std::chrono::seconds(1'000'000))); }
  base::Clock::wall_time_point At(int s) const {
    return base::Clock::wall_time_point(std::chrono::seconds(1'000'000 + s));
  }
  void To(int s) { clock_.SetWall(At(s)); }
  base::FakeClock clock_;
};

TEST_F(RollingTest, AValueCountsForTheWindowAndGoesWithALaterWrite) {
  rolling::Number n(5s, clock_);
  n.Increment(0);
  EXPECT_EQ(n.Buckets(), 0u);
  n.Increment(2);
  n.Increment(1.5);
  // With a window of 5, second 0 counts while s - 5 is at most 0, so s = 5 is the last to see it.
  for (int s = 0; s <= 5; ++s) EXPECT_EQ(n.Sum(At(s)), 3.5) << s;
  EXPECT_EQ(n.Sum(At(6)), 0);
  To(4);
  n.Increment(1);
  // The write at 4 deletes only seconds up to -1, so second 0 stays.
  EXPECT_EQ(n.Buckets(), 2u);
  EXPECT_EQ(n.Sum(At(5)), 4.5);
  EXPECT_EQ(n.Max(At(5)), 3.5);
  // 4.5 over the 5 seconds of the window, not over the 2 buckets.
  EXPECT_EQ(n.Avg(At(5)), 0.9);
  To(5);
  n.UpdateMax(7);  // the first write at s + 5 deletes second 0
  EXPECT_EQ(n.Buckets(), 2u);
  EXPECT_EQ(n.Max(At(5)), 7);
  // A lower value in the same second must not replace the 7.
  n.UpdateMax(3);
  EXPECT_EQ(n.Max(At(5)), 7);
}

TEST_F(RollingTest, TimingPercentilesMeanAndTheOneSecondCache) {
  rolling::Timing t(5s, clock_);
  // These empty reads also fill the cache at second 0. The move to second 1 is exactly 1 s later,
  // which no longer counts as within 1 s, so the four durations below are seen.
  EXPECT_EQ(t.Percentile(50), 0u);
  EXPECT_EQ(t.Mean(), 0u);
  To(1);
  for (int ms : {40, 10, 30, 20}) t.Add(milliseconds(ms));
  // Rank ceil(0.5 * 4) = 2 in 10, 20, 30, 40; p 0 is lifted to rank 1.
  EXPECT_EQ(t.Percentile(50), 20u);
  EXPECT_EQ(t.Percentile(0), 10u);
  EXPECT_EQ(t.Percentile(100), 40u);
  EXPECT_EQ(t.Mean(), 25u);
  t.Add(milliseconds(1000));
  EXPECT_EQ(t.SortedDurations().size(), 4u);  // within 1 s: the earlier list
  // 1.5 s after the last sorting the list is rebuilt and the fifth duration appears.
  clock_.SetWall(At(1) + 1500ms);
  EXPECT_EQ(t.SortedDurations().size(), 5u);
  EXPECT_EQ(t.Percentile(100), 1000u);
}

TEST_F(RollingTest, CollectorCountsEachReportAndTheHealthVerdict) {
  using namespace metric_collector;
  struct Case {
    std::vector<std::string> types;
    // Unlisted entries are null member pointers, which equal none of the fields in all, so {}
    // expects each of those counters to be 0.
    double MetricResult::*set[3];
  };
  const Case cases[] = {
      {{"success"}, {&MetricResult::Successes}},
      {{"failure"}, {&MetricResult::Failures, &MetricResult::Errors}},
      {{"timeout"}, {&MetricResult::Timeouts, &MetricResult::Errors}},
      {{"rejected"}, {&MetricResult::Rejects, &MetricResult::Errors}},
      {{"short-circuit"}, {&MetricResult::ShortCircuits, &MetricResult::Errors}},
      {{"context_canceled"}, {&MetricResult::ContextCanceled}},
      {{"context_deadline_exceeded"}, {&MetricResult::ContextDeadlineExceeded}},
      {{"failure", "fallback-success"},
       {&MetricResult::Failures, &MetricResult::Errors, &MetricResult::FallbackSuccesses}},
      {{"rejected", "fallback-failure"},
       {&MetricResult::Rejects, &MetricResult::Errors, &MetricResult::FallbackFailures}},
      {{"something"}, {}},
  };
  // Attempts is left out because it is 1 in each case and has its own check.
  double MetricResult::*all[] = {&MetricResult::Errors,
                                 &MetricResult::Successes,
                                 &MetricResult::Failures,
                                 &MetricResult::Rejects,
                                 &MetricResult::ShortCircuits,
                                 &MetricResult::Timeouts,
                                 &MetricResult::FallbackSuccesses,
                                 &MetricResult::FallbackFailures,
                                 &MetricResult::ContextCanceled,
                                 &MetricResult::ContextDeadlineExceeded};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types[0]);
    MetricResult r = ResultOf(c.types, 2s, 1s, 0.5);
    EXPECT_EQ(r.Attempts, 1);
    // Goes over the whole list, so a counter set by mistake fails as well as one wrongly left at
    // 0.
    for (auto f : all) {
      bool want = false;
      for (auto s : c.set) want |= s == f;
      EXPECT_EQ(r.*f, want ? 1 : 0);
    }
  }

  DefaultMetricCollector col(5s, clock_);
  EXPECT_EQ(ErrorPercent(col, At(0)), 0);
  for (const char* t :
       {"failure", "timeout", "rejected", "success", "success", "success", "success"})
    col.Update(ResultOf({t}, 2s, 1s, 0.5));
  EXPECT_EQ(col.NumRequests()->Sum(At(0)), 7);
  EXPECT_EQ(ErrorPercent(col, At(0)), 43);  // 3 in 7
  EXPECT_EQ(col.TotalDuration()->Mean(), 2000u);
  col.Reset();
  // Fetches the number again: an object obtained before Reset would still hold the 7.
  EXPECT_EQ(col.NumRequests()->Sum(At(0)), 0);

  EXPECT_EQ(IsHealthy(49, 50), (std::pair<bool, base::Status>{true, base::Status()}));
  EXPECT_EQ(IsHealthy(50, 50), (std::pair<bool, base::Status>{false, base::Status()}));
  auto [ok, err] = IsHealthy(67, 50);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.text(), "the errorPercent(67) exceed the ErrorPercentThreshold(50)");

  auto made = Registry().InitializeMetricCollectors("pair", 5s);
  // Holds only while nothing in this process has registered a further constructor.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(dynamic_cast<DefaultMetricCollector*>(made[0].get()), nullptr);
}

}  // namespace
}  // namespace brask::client
