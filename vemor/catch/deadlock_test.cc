#include "vemor/catch/deadlock.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "vemor/catch/deadlock_testing.h"

namespace vemor::catching {
namespace {

using Sids = std::vector<std::string>;

class DeadlockTest : public ::testing::Test {
 protected:
  std::unique_ptr<Detector> Make(int period_s) {
    auto d = std::make_unique<Detector>(
        period_s, clock, [this] { return busy; },
        [this](const Sids& s) {
          std::lock_guard lk(mu);
          reports.push_back(s);
        },
        Log{nullptr, [this](const std::string& m, const Fields&) {
              std::lock_guard lk(mu);
              errors.push_back(m);
            }});
    clock.WaitForSleepers(1);
    return d;
  }
  // Files the records, then moves time by n periods, one tick at a time.
  void Ticks(Detector& d, int n) {
    for (int i = 0; i < n; ++i) {
      const int before = TEST_Peer::Ticks(d);
      clock.WaitForSleepers(1);
      clock.Advance(TEST_Peer::period(d));
      ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Ticks(d) > before; }));
    }
  }
  void Filed(Detector& d, int records) {
    ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Records(d) >= records; }));
  }
  std::vector<Sids> Reports() {
    std::lock_guard lk(mu);
    return reports;
  }

  base::FakeClock clock;
  Sids busy{"s1", "s2"};
  std::mutex mu;
  std::vector<Sids> reports;
  std::vector<std::string> errors;
};

TEST_F(DeadlockTest, StuckCallIsReportedFromTheThirdTickSixTimesAtMost) {
  auto d = Make(1);
  d->CallCgo("a", kBegin);
  Filed(*d, 1);
  Ticks(*d, 2);
  EXPECT_TRUE(Reports().empty());
  Ticks(*d, 1);
  EXPECT_EQ(Reports(), (std::vector<Sids>{{"s1", "s2"}}));
  Ticks(*d, 5);
  EXPECT_EQ(Reports().size(), 6u);
  Ticks(*d, 1);
  EXPECT_EQ(Reports().size(), 6u);
  std::lock_guard lk(mu);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 2], "catch deadlock event");
  EXPECT_EQ(errors.back(), "catch deadlock times bigger than setting. ignore");
}

TEST_F(DeadlockTest, TwoStuckCallsListEachSessionTwice) {
  auto d = Make(1);
  d->CallCgo("a", kBegin);
  d->CallCgo("b", kBegin);
  Filed(*d, 2);
  Ticks(*d, 3);
  EXPECT_EQ(Reports(), (std::vector<Sids>{{"s1", "s2", "s1", "s2"}}));
}

TEST_F(DeadlockTest, CallsThatEndInTimeAreNeverReported) {
  auto d = Make(1);
  d->CallCgo("a", kBegin);
  d->CallCgo("never-begun", kEnd);  // removes nothing
  Filed(*d, 2);
  EXPECT_EQ(TEST_Peer::InFlight(*d), 1u);
  Ticks(*d, 2);
  d->CallCgo("a", kEnd);
  Filed(*d, 3);
  EXPECT_EQ(TEST_Peer::InFlight(*d), 0u);
  Ticks(*d, 4);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DeadlockTest, ReportDoesNotHoldUpRecords) {
  std::mutex gate;
  gate.lock();
  std::atomic<bool> in_report{false};
  Detector d(
      1, clock, [this] { return busy; },
      [&](const Sids&) {
        in_report = true;
        std::lock_guard lk(gate);  // a slow report (stacks, file, posting)
      },
      Log{});
  clock.WaitForSleepers(1);
  d.CallCgo("a", kBegin);
  Filed(d, 1);
  for (int i = 0; i < 3; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(TEST_Peer::period(d));
    if (i < 2) {
      ASSERT_TRUE(base::Eventually([&] { return TEST_Peer::Ticks(d) > i; }));
    }
  }
  ASSERT_TRUE(base::Eventually([&] { return in_report.load(); }));
  // Records are still filed while the report runs.
  for (int i = 0; i < 150; ++i) d.CallCgo("x" + std::to_string(i), kBegin);
  Filed(d, 151);
  EXPECT_EQ(TEST_Peer::InFlight(d), 151u);
  gate.unlock();
}

TEST_F(DeadlockTest, PeriodBelowOneIsSixtySecondsAndStoppedDetectorDropsRecords) {
  for (int p : {0, -5}) {
    Detector d(p, clock, nullptr, nullptr, Log{});
    EXPECT_EQ(TEST_Peer::period(d), std::chrono::seconds(60));
    d.Fini();
    d.CallCgo("a", kBegin);
    EXPECT_EQ(TEST_Peer::InFlight(d), 0u);
  }
}

}  // namespace
}  // namespace vemor::catching
