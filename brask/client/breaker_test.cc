// A circuit breaker on its own, fed reports directly, on a fake clock: when health is judged, the
// trial call of an open breaker, a full report queue, and reports from many tasks at once.
#include "brask/client/circuit.h"
#include "brask/client/test_peer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace brask::client {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<CircuitBreaker> Make(uint64_t volume) {
    Settings s;
    s.RequestVolumeThreshold = volume;
    return std::make_shared<CircuitBreaker>("svc_op", s, clock_);
  }
  void Report(CircuitBreaker& b, const std::string& first, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(b.ReportEvent({first}, std::chrono::steady_clock::now(), 1ms).ok());
  }
  base::FakeClock clock_;
};

TEST_F(BreakerTest, HealthIsJudgedFromTheVolumeOn) {
  struct Case {
    int errors, successes;
    bool allowed;
    std::string reason;
  };
  const Case cases[] = {
      {3, 0, true, ""},   // below the volume: passes whatever the errors
      {1, 3, true, ""},   // 25 %
      {2, 2, false, ""},  // 50 %, at the threshold: opens with no reason
      {3, 1, false, "the errorPercent(75) exceed the ErrorPercentThreshold(50)"},
      {0, 40, true, ""},  // far above the volume and healthy: still passes
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.errors) + " in " + std::to_string(k.errors + k.successes));
    auto b = Make(4);
    Report(*b, "failure", k.errors);
    Report(*b, "success", k.successes);
    TEST_Peer::Drain(*b);
    auto [allowed, reason] = b->AllowRequest();
    EXPECT_EQ(allowed, k.allowed);
    EXPECT_EQ(reason.ok(), k.reason.empty());
    if (!k.reason.empty()) {
      EXPECT_EQ(reason.text(), k.reason);
    }
    EXPECT_EQ(b->IsOpen(), !k.allowed);
  }
}

TEST_F(BreakerTest, OnlyTheTrialsOwnReportClosesTheBreaker) {
  auto b = Make(1);
  Report(*b, "failure", 1);
  TEST_Peer::Drain(*b);
  ASSERT_FALSE(b->AllowRequest().first);
  clock_.Advance(5s);
  bool trial = false;
  ASSERT_TRUE(b->AllowRequest(&trial).first);
  EXPECT_TRUE(trial);
  bool again = true;
  EXPECT_FALSE(b->AllowRequest(&again).first);  // one trial at a time
  EXPECT_FALSE(again);
  // Reports of other calls while the trial runs (a refusal, a success admitted before the
  // opening) neither end the trial nor close the breaker.
  Report(*b, "short-circuit", 1);
  Report(*b, "success", 1);
  EXPECT_TRUE(b->IsOpen());
  ASSERT_TRUE(b->ReportEvent({"success"}, std::chrono::steady_clock::now(), 1ms, true).ok());
  EXPECT_FALSE(b->IsOpen());

  // A failed trial keeps it open for a whole window from then on.
  auto f = Make(1);
  Report(*f, "failure", 1);
  TEST_Peer::Drain(*f);
  ASSERT_FALSE(f->AllowRequest().first);
  clock_.Advance(5s);
  ASSERT_TRUE(f->AllowRequest(&trial).first);
  clock_.Advance(2s);
  ASSERT_TRUE(f->ReportEvent({"failure"}, std::chrono::steady_clock::now(), 1ms, true).ok());
  clock_.Advance(4s);
  EXPECT_FALSE(f->AllowRequest().first);
  clock_.Advance(1s);
  EXPECT_TRUE(f->AllowRequest(&trial).first);
  EXPECT_TRUE(trial);
}

TEST_F(BreakerTest, ATrialThatThrowsStillEndsAndReturnsItsTicket) {
  auto b = Make(1);
  Report(*b, "failure", 1);
  TEST_Peer::Drain(*b);
  ASSERT_FALSE(b->AllowRequest().first);
  clock_.Advance(5s);
  bool trial = false;
  ASSERT_TRUE(b->AllowRequest(&trial).first);
  ASSERT_TRUE(trial);
  try {
    AdmittedCall call(*b, trial, std::chrono::steady_clock::now());
    ASSERT_TRUE(call.TakeTicket());
    EXPECT_EQ(b->ActiveCount(), 1);
    throw std::runtime_error("the one-shot call threw");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(b->ActiveCount(), 0);
  EXPECT_TRUE(b->IsOpen());  // the trial failed: open for another window, then a new trial
  clock_.Advance(5s);
  trial = false;
  EXPECT_TRUE(b->AllowRequest(&trial).first);
  EXPECT_TRUE(trial);
  {
    AdmittedCall call(*b, trial, std::chrono::steady_clock::now());
    ASSERT_TRUE(call.TakeTicket());
    call.ReturnTicket();
    call.ReturnTicket();  // once only
    ASSERT_TRUE(b->ReportEvent({"success"}, std::chrono::steady_clock::now(), 1ms, true).ok());
    call.Reported();
  }
  EXPECT_FALSE(b->IsOpen());
  EXPECT_EQ(b->ActiveCount(), 0);
}

TEST_F(BreakerTest, AFullReportQueueDropsTheReportWithoutWaiting) {
  auto b = Make(20);
  {
    auto hold = TEST_Peer::HoldReports(*b);  // the monitor takes nothing meanwhile
    Report(*b, "success", 10000);
    ::testing::internal::CaptureStdout();
    Report(*b, "failure", 1);  // returns although nobody takes reports
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "metrics channel (svc_op) is at capacity\n");
  }
  TEST_Peer::Drain(*b);
  EXPECT_EQ(b->collector().NumRequests()->Sum(clock_.WallNow()), 10000);
  EXPECT_EQ(b->collector().Errors()->Sum(clock_.WallNow()), 0);
}

TEST_F(BreakerTest, ReportsFromManyTasksAreEachCountedOnce) {
  auto b = Make(20);
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        bool trial = false;
        auto [allowed, why] = b->AllowRequest(&trial);
        if (b->TakeTicket()) b->ReturnTicket();
        (void)b->ReportEvent({allowed ? "success" : "short-circuit"},
                             std::chrono::steady_clock::now(), 1ms, trial);
      }
    });
  }
  tasks.clear();
  TEST_Peer::Drain(*b);
  EXPECT_EQ(b->collector().NumRequests()->Sum(clock_.WallNow()), 8000);
  EXPECT_EQ(b->collector().Errors()->Sum(clock_.WallNow()), 0);
  EXPECT_EQ(b->PoolExecuted().Sum(clock_.WallNow()), 8000);
  EXPECT_LE(b->PoolMaxActiveRequests().Max(clock_.WallNow()), 4);
  EXPECT_EQ(b->ActiveCount(), 0);
}

}  // namespace
}  // namespace brask::client
