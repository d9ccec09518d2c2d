#include "vemor/catch/deadlock.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/eventually.h"

namespace vemor::catching {
namespace {

using namespace std::chrono_literals;
using Sids = std::vector<std::string>;

// The detector on a FakeClock, seen through what it tells: each tick's debug line per call in
// flight ("{id kind cycle}"), its reports and its error lines. A tick is over once the detect
// task sleeps again until a time still ahead (clock.Settled).
class DeadlockTest : public ::testing::Test {
 protected:
  Log Capture() {
    return Log{[this](const std::string& m, const Fields& kv) {
                 std::lock_guard lk(mu);
                 if (m == "catch deadlock. call cgo") ++offered;
                 if (m != "catch deadlock. " || kv.size() != 2) return;
                 listed.push_back(kv[1].second);
               },
               [this](const std::string& m, const Fields&) {
                 std::lock_guard lk(mu);
                 errors.push_back(m);
               }};
  }
  std::unique_ptr<Detector> Make(int period_s) {
    auto d = std::make_unique<Detector>(
        period_s, clock, [this] { return busy; },
        [this](const Sids& s) {
          std::lock_guard lk(mu);
          reports.push_back(s);
        },
        Capture());
    clock.WaitForSleepers(1);
    return d;
  }
  // Moves time by `by` and waits until the detect task handled it; returns what a tick listed
  // meanwhile (empty when no tick fell due or the table was empty).
  Sids Advance(std::chrono::seconds by = 1s) {
    std::size_t before;
    {
      std::lock_guard lk(mu);
      before = listed.size();
    }
    clock.Advance(by);
    EXPECT_TRUE(base::Eventually([&] { return clock.Settled(1); }));
    std::lock_guard lk(mu);
    return Sids(listed.begin() + static_cast<long>(before), listed.end());
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Advance();
  }
  // Offers no-op records until everything offered before them has been filed: the queue holds
  // 100, so once 300 more are taken in, the earlier ones are out of it and in the table.
  static void Filed(Detector& d) {
    for (int i = 0; i < 300; ++i) d.CallCgo("-", kEnd);
  }
  int Offered() {
    std::lock_guard lk(mu);
    return offered;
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
  Sids listed;
  int offered = 0;
};

TEST_F(DeadlockTest, StuckCallIsReportedFromTheThirdTickSixTimesAtMost) {
  auto d = Make(1);
  d->CallCgo("a", kBegin);
  Filed(*d);
  EXPECT_EQ(Advance(), Sids{"{a 1 0}"});
  EXPECT_EQ(Advance(), Sids{"{a 1 1}"});
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(Advance(), Sids{"{a 1 2}"});
  EXPECT_EQ(Reports(), (std::vector<Sids>{{"s1", "s2"}}));
  Ticks(5);
  EXPECT_EQ(Reports().size(), 6u);
  Ticks(1);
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
  Filed(*d);
  Ticks(3);
  EXPECT_EQ(Reports(), (std::vector<Sids>{{"s1", "s2", "s1", "s2"}}));
}

TEST_F(DeadlockTest, CallsThatEndInTimeAreNeverReported) {
  auto d = Make(1);
  d->CallCgo("a", kBegin);
  d->CallCgo("never-begun", kEnd);  // removes nothing
  Filed(*d);
  EXPECT_EQ(Advance(), Sids{"{a 1 0}"});
  EXPECT_EQ(Advance(), Sids{"{a 1 1}"});
  d->CallCgo("a", kEnd);
  Filed(*d);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Advance(), Sids{});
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
      Capture());
  clock.WaitForSleepers(1);
  d.CallCgo("a", kBegin);
  Filed(d);
  Ticks(2);
  clock.Advance(1s);  // the third tick: the report starts and waits at the gate
  ASSERT_TRUE(base::Eventually([&] { return in_report.load(); }));
  // Records are still filed while the report runs: with the table held, the queue (100) would
  // fill and the offers stop.
  std::atomic<bool> offered_all{false};
  std::jthread offer([&] {
    for (int i = 0; i < 150; ++i) d.CallCgo("x" + std::to_string(i), kBegin);
    offered_all = true;
  });
  EXPECT_TRUE(base::Eventually([&] { return offered_all.load(); }));
  gate.unlock();
  offer.join();
  Filed(d);
  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(1); }));
  EXPECT_EQ(Advance().size(), 151u);  // all of them are in the table at the next tick
}

TEST_F(DeadlockTest, PeriodBelowOneIsSixtySecondsAndStoppedDetectorDropsRecords) {
  for (int p : {0, -5}) {
    SCOPED_TRACE(p);
    Detector d(p, clock, nullptr, nullptr, Capture());
    clock.WaitForSleepers(1);
    d.CallCgo("a", kBegin);
    Filed(d);
    EXPECT_EQ(Advance(59s), Sids{});
    EXPECT_EQ(Advance(1s), Sids{"{a 1 0}"});
    d.Fini();
    const int before = Offered();
    d.CallCgo("b", kBegin);  // returns at once, offers nothing
    EXPECT_EQ(Offered(), before);
  }
}

}  // namespace
}  // namespace vemor::catching
