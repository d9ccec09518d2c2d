/*
 * Checks the capacity component from configuration text down to the running limiter. The
 * CapacityTest cases feed a TOML text through Build into BuildCapacity and look at what comes
 * back: the component, its options, the deferred start and the closer. QpsLimiterTest builds the
 * limiter directly and steps the clock to end an interval, while two plain tests cover the JSON
 * identity and the reporter's type. Both fixtures run on a fake clock that stands still unless a
 * test advances it, so counts and waits do not depend on the speed of the machine.
 */
#include "brask/server/session/capacity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/eventually.h"
#include "brask/server/session/qps_limiter.h"
#include "brask/server/session/session_manager.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"
#include "test/support/log_file.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

using base::Eventually;

// Keeps the arguments of the last log-in and counts log-ins and log-outs, so that a test can tell
// when the component spoke to the reporter and with which figures. The log-in answer is chosen per
// test; able() is true, because a reporter that is not able would be skipped.
class FakeLb : public LbReporter {
 public:
  explicit FakeLb(base::Status login = base::Status()) : login_(std::move(login)) {}
  bool able() const override { return true; }
  base::Status Login(const std::string& svc, int32_t total, int32_t idle, int32_t best,
                     const std::map<std::string, std::string>& param) override {
    svc_ = svc;
    total_ = total;
    idle_ = idle;
    best_ = best;
    bc_ = param.count("bc") ? param.at("bc") : "";
    logins.fetch_add(1);
    return login_;
  }
  base::Status Update(int32_t, int32_t, int32_t) override { return base::Status(); }
  base::Status LoginOut() override {
    logouts.fetch_add(1);
    return base::Status("zk gone");  // ignored by Closeout
  }
  base::Status login_;
  std::string svc_, bc_;
  int32_t total_ = 0, idle_ = 0, best_ = 0;
  std::atomic<int> logins{0}, logouts{0};
};

class CapacityTest : public ::testing::Test {
 protected:
  // A missing logger stops the test here, since Build dereferences it. Components are locals of
  // the test bodies and so end before the fixture's clock and log file that they point to.
  void SetUp() override {
    ASSERT_TRUE(log_.log());
    deps_.bc.service = "svc";
    deps_.clock = &clock_;
  }

  base::Result<Capacity> Build(const std::string& toml) {
    auto cfg = brask::utils::newBytesReader(toml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().text();
    // A text that does not parse fails the test and still yields an error result, as there is no
    // configuration to dereference.
    if (!cfg.ok()) return cfg.status();
    return BuildCapacity(**cfg, *log_.log(), deps_);
  }

  base::FakeClock clock_;
  test::LogFile log_;  // a file of this process's own
  CapacityDeps deps_;
};

TEST_F(CapacityTest, NothingBuiltWhenOffOrUnknownRouter) {
  const char* cases[] = {
      "[other]\nx = 1\n",                               // no section fc
      "[fc]\nable = 0\n",                               // off: router and max not needed
      "[fc]\nable = 1\nrouter = \"redis\"\nmax = 4\n",  // unknown router: no component
  };
  for (const char* toml : cases) {
    SCOPED_TRACE(toml);
    auto r = Build(toml);
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(r->cache, nullptr);
    EXPECT_EQ(r->qps, nullptr);
    EXPECT_FALSE(r->start);
    EXPECT_TRUE(r->closer_handle.empty());
  }
  auto r = Build("[fc]\nable = 1\nrouter = \"redis\"\nmax = 4\n");
  EXPECT_EQ(r->max, 4);  // still handed to the deployment verification
  EXPECT_EQ(Build("[fc]\nable = 0\n")->max, 0);
}

TEST_F(CapacityTest, RouterAndMaxAreRequired) {
  auto r = Build("[fc]\nable = 1\nrouter = \"sessionManager\"\n");
  ASSERT_FALSE(r.ok());
  // The router reads well here, so its error prints as <nil>. The wording of the max error is left
  // open: the prefix is compared, then something must follow it.
  const std::string want =
      "can't get the router、max from configurator -> routerErr:<nil>, maxErr:";
  EXPECT_EQ(r.status().text().substr(0, want.size()), want);
  EXPECT_GT(r.status().text().size(), want.size());  // carries the read error of max

  // The reverse case: max is there and router is not, so the <nil> moves to maxErr.
  r = Build("[fc]\nable = 1\nmax = 3\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().text().find("routerErr:"), std::string::npos);
  EXPECT_NE(r.status().text().find(", maxErr:<nil>"), std::string::npos);
}

TEST_F(CapacityTest, SessionManagerWithDefaults) {
  auto r = Build("[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 8\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_NE(r->cache, nullptr);
  EXPECT_EQ(r->qps, nullptr);
  EXPECT_EQ(r->max, 8);
  EXPECT_EQ(r->closer_handle, "sessionManager_svc");
  EXPECT_STREQ(Capacity::kCloserPriority, "__0");
  const auto& o = r->cache->options();
  EXPECT_EQ(r->cache->MaxLic(), 8);
  // The text has no best, which then follows max: 8.
  EXPECT_EQ(o.best_lic, 8);
  EXPECT_EQ(o.timeout, 15s);
  EXPECT_EQ(o.roll_timeout, 5s);
  EXPECT_EQ(o.report_interval, 1s);
  EXPECT_EQ(o.auth_filter_win, 10s);
  EXPECT_EQ(o.strategy, 0);
  EXPECT_EQ(o.wave, 10);
  EXPECT_EQ(o.task_size, 10);
  EXPECT_EQ(o.task_channel_size, 10);
  EXPECT_EQ(o.bc.service, "svc");
  ASSERT_TRUE(r->start);
  EXPECT_TRUE(r->start().ok());  // no reporter: nothing to log in to
  ASSERT_TRUE(r->closeout);
}

TEST_F(CapacityTest, SessionManagerTakesTheKeysAndTheReporter) {
  auto lb = std::make_shared<FakeLb>();
  deps_.reporter = lb;
  // Each optional key differs from its default, so one that is mixed up or not read shows. The
  // time keys are in milliseconds: ttl = 2000 becomes 2s and roll = 500 becomes 500ms.
  auto r = Build(
      "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 6\nbest = 4\nttl = 2000\nroll = 500\n"
      "report = 250\nstrategy = 1\nwave = 3\ntasksize = 2\ntaskchsize = 5\nfilterwin = 100\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  const auto& o = r->cache->options();
  EXPECT_EQ(o.best_lic, 4);
  EXPECT_EQ(o.timeout, 2s);
  EXPECT_EQ(o.roll_timeout, 500ms);
  EXPECT_EQ(o.report_interval, 250ms);
  EXPECT_EQ(o.strategy, 1);
  EXPECT_EQ(o.wave, 3);
  EXPECT_EQ(o.task_size, 2);
  EXPECT_EQ(o.task_channel_size, 5);
  EXPECT_EQ(o.auth_filter_win, 100ms);
  EXPECT_EQ(lb->logins.load(), 0);  // the log-in waits for the deferred start
  ASSERT_TRUE(r->start().ok());
  EXPECT_EQ(lb->logins.load(), 1);
  EXPECT_EQ(lb->svc_, "svc");
  EXPECT_EQ(lb->total_, 6);
  EXPECT_EQ(lb->best_, 4);

  // Closeout under strategy 1: the report task ends at its signal, so the logout follows at once
  // (the clock stands still).
  r->closeout();
  // The fake's log-out fails with a text, and Closeout returns all the same; with no session open
  // it has no slots to wait for.
  EXPECT_EQ(lb->logouts.load(), 1);
}

TEST_F(CapacityTest, BadSessionManagerSettingsNameTheKey) {
  struct Case {
    const char* extra;
    const char* want;
  };
  // Each extra line joins an otherwise good section, so just the named key can be at fault.
  // Durations print with their unit, -5 as -5ms, while a number that does not fit prints as it was
  // written. filterwin needs strategy = 2 beside it because the window is checked under that
  // strategy alone.
  const Case cases[] = {
      {"ttl = 0\n", "fc.ttl -> 0s is invalid, it must be above 0"},
      {"roll = 0\n", "fc.roll -> 0s is invalid, it must be above 0"},
      {"roll = -5\n", "fc.roll -> -5ms is invalid, it must be above 0"},
      {"tasksize = 0\n", "fc.tasksize -> 0 is invalid, it must be above 0"},
      {"strategy = 2\nfilterwin = 0\n", "fc.filterwin -> 0s is invalid, it must be above 0"},
      {"ttl = 99999999999\n", "fc.ttl -> 99999999999 is invalid, it is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = Build(std::string("[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 2\n") + c.extra);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.want);
  }
  auto r = Build("[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = -1\n");
  EXPECT_EQ(r.status().text(), "fc.max -> -1 is invalid, it must be 0 or more");
  // 3000000000 is above the largest int32_t, 2147483647.
  r = Build("[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = 3000000000\n");
  EXPECT_EQ(r.status().text(), "fc.max -> 3000000000 is invalid, it is out of range");
}

TEST_F(CapacityTest, QpsLimiterFromSectionFc) {
  auto lb = std::make_shared<FakeLb>();
  deps_.reporter = lb;
  deps_.bc.project = "p";
  auto r = Build("[fc]\nable = 1\nrouter = \"qpsLimiter\"\nmax = 5\nttl = 1000\n");
  ASSERT_TRUE(r.ok()) << r.status().text();
  ASSERT_NE(r->qps, nullptr);
  EXPECT_EQ(r->cache, nullptr);
  EXPECT_FALSE(r->start);  // the limiter logs in at once, not deferred
  EXPECT_EQ(r->closer_handle, "qpsLimiter_svc");
  EXPECT_EQ(lb->logins.load(), 1);
  // max serves as both the total and the best count, and idle equals it because no call has been
  // counted yet: 5 - 0.
  EXPECT_EQ(lb->total_, 5);
  EXPECT_EQ(lb->idle_, 5);
  EXPECT_EQ(lb->best_, 5);
  EXPECT_NE(lb->bc_.find("\"Project\":\"p\""), std::string::npos);
  EXPECT_EQ(r->qps->options().interval, 1s);
  r->closeout();
  EXPECT_EQ(lb->logouts.load(), 1);

  // The interval is checked before the log-in, so this text comes from the limiter and not from
  // the reporter.
  r = Build("[fc]\nable = 1\nrouter = \"qpsLimiter\"\nmax = 5\nttl = 0\n");
  EXPECT_EQ(r.status().text(),
            "QpsLimiterErr:SetQpsLimiter failed -> SetQpsLimiterErr:interval -> 0s is less than 1");

  // ttl is left out and the failure is the log-in's, so the default interval passes the check. A
  // failed log-in of the limiter fails the build itself, whereas the session manager logs in only
  // when start is called.
  deps_.reporter = std::make_shared<FakeLb>(base::Status("zk down"));
  r = Build("[fc]\nable = 1\nrouter = \"qpsLimiter\"\nmax = 5\n");
  EXPECT_EQ(r.status().text(), "QpsLimiterErr:SetQpsLimiter failed -> SetQpsLimiterErr:zk down");
}

// ---- the QPS limiter itself ----

class QpsLimiterTest : public ::testing::Test {
 protected:
  // Best equals max and the interval is one second. The extra options are applied last and so win
  // over these.
  std::shared_ptr<QpsLimiter> Make(int32_t max, std::vector<QpsLimiterOpt> extra = {}) {
    std::vector<QpsLimiterOpt> opts = {WithQpsLimiterMaxReqCount(max),
                                       WithQpsLimiterBestReqCount(max),
                                       WithQpsLimiterInterval(1000), WithQpsLimiterClock(clock_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto r = NewQpsLimiter(opts);
    EXPECT_TRUE(r.ok()) << r.status().text();
    if (!r.ok()) return nullptr;
    clock_.WaitForSleepers(1);  // the reset task has built its ticker
    return *r;
  }
  // Moves the clock by one interval and waits until the reset task has cleared the count and
  // sleeps towards the next tick.
  void Tick() {
    // The reset task clears the count on its own thread, so moving the clock is not enough: a
    // CheckQps made before the store would still see the old count.
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(1); }));
  }
  base::FakeClock clock_;
};

TEST_F(QpsLimiterTest, AdmitsOneLessThanMaxPerInterval) {
  auto l = Make(5);
  for (int round = 0; round < 2; ++round) {
    // With max 5 the counts 1 to 4 lie below the limit and pass; the fifth call reaches 5 and is
    // refused. Refused calls go on counting, up to 8 here, and the tick clears those as well.
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(l->CheckQps()) << round << "/" << i;
    for (int i = 5; i <= 8; ++i) EXPECT_FALSE(l->CheckQps()) << round << "/" << i;
    Tick();  // the next round admits four again
  }
}

TEST_F(QpsLimiterTest, MaxOneOrZeroRefusesEveryCall) {
  // The first call already counts as 1, which is below neither 0 nor 1.
  for (int32_t max : {0, 1}) {
    auto l = Make(max);
    EXPECT_FALSE(l->CheckQps()) << max;
    EXPECT_FALSE(l->CheckQps()) << max;
  }
}

TEST_F(QpsLimiterTest, CountsFromManyTasks) {
  auto l = Make(1000);
  std::atomic<int> passed{0};
  {
    // The jthreads join at the end of this block, so passed is final when it is read. The clock is
    // not advanced: all 2000 calls fall into one interval, and 999 of them see a count below 1000.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) passed += l->CheckQps() ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(passed.load(), 999);
}

TEST_F(QpsLimiterTest, BadIntervalAndDisabledReporter) {
  for (int32_t ms : {0, -1}) {
    auto r = NewQpsLimiter({WithQpsLimiterMaxReqCount(5), WithQpsLimiterInterval(ms)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.status().text(),
        base::Sprintf("SetQpsLimiter failed -> SetQpsLimiterErr:interval -> %v is less than 1",
                      base::FormatDuration(std::chrono::milliseconds(ms))));
  }
  auto l = Make(5);  // no reporter: nothing to log in or out of
  EXPECT_TRUE(l->LoginOut().ok());
  EXPECT_TRUE(l->Update(5, 5, 5).ok());
  ReportIdentity bc;
  bc.service = "q";
  EXPECT_EQ(Make(1, {WithQpsLimiterBc(bc)})->CloserHandle(), "qpsLimiter_q");
}

TEST(ReportIdentityTest, BcJsonIsCompactSortedAndEscaped) {
  ReportIdentity bc;
  bc.cfg_mode = 1;
  bc.cfg_name = "a\"b\\c\n";
  bc.cfg_default = "<x>&";
  bc.project = "p";
  bc.group = "g";
  bc.service = "s";
  bc.version = "1.0";
  bc.companion_url = "http://h:1/u?a=1&b=2";
  EXPECT_EQ(bc.BcJson(),
            "{\"CfgDefault\":\"\\u003cx\\u003e\\u0026\",\"CfgMode\":1,"
            "\"CfgName\":\"a\\\"b\\\\c\\n\",\"CompanionUrl\":\"http://h:1/u?a=1\\u0026b=2\","
            "\"Group\":\"g\",\"Project\":\"p\",\"Service\":\"s\",\"Version\":\"1.0\"}");
}

TEST(LbReportExtTest, SetLbTypeReplacesTheType) {
  // Both calls write the same key of pairs that are kept between calls, so the later one wins.
  SetLbType("a");
  SetLbType("b");
  EXPECT_EQ(LbReportExtPairs().at("type"), "b");
}

}  // namespace
}  // namespace brask::server
