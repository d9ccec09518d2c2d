#include "brask/server/session/session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "brask/utils/logger.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

using base::Eventually;

// A v1 reporter that records what it is asked; Update can be held until released.
class FakeLb : public LbReporter {
 public:
  explicit FakeLb(bool able = true) : able_(able) {}
  bool able() const override { return able_; }
  base::Status Login(const std::string& svc, int32_t total, int32_t idle, int32_t best,
                     const std::map<std::string, std::string>& param) override {
    std::lock_guard lk(mu);
    logins.push_back({svc, total, idle, best, param});
    return login_result;
  }
  base::Status Update(int32_t total, int32_t idle, int32_t best) override {
    {
      std::lock_guard lk(mu);
      updates.push_back({total, idle, best});
    }
    entered.fetch_add(1);
    if (hold) hold_until.wait();
    return base::Status();
  }
  base::Status LoginOut() override {
    logouts.fetch_add(1);
    return base::Status();
  }
  struct LoginCall {
    std::string svc;
    int32_t total, idle, best;
    std::map<std::string, std::string> param;
  };
  std::vector<AuthInfo> Updates() {
    std::lock_guard lk(mu);
    return updates;
  }

  bool able_;
  std::mutex mu;
  std::vector<LoginCall> logins;  // guarded by mu
  std::vector<AuthInfo> updates;  // guarded by mu
  base::Status login_result;
  std::atomic<int> entered{0};
  std::atomic<int> logouts{0};
  bool hold = false;
  std::shared_future<void> hold_until;
};

class FakeV2 : public PendralReporter {
 public:
  bool able() const override { return true; }
  base::Status report(AuthInfoFn fn) override {
    AuthInfo a = fn();  // the counts of the moment it "sends"
    std::lock_guard lk(mu);
    reports.push_back(a);
    return base::Status();
  }
  base::Status offline() override {
    offlines.fetch_add(1);
    return base::Status();
  }
  std::vector<AuthInfo> Reports() {
    std::lock_guard lk(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<AuthInfo> reports;  // guarded by mu
  std::atomic<int> offlines{0};
};

class SessionManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SessionManager> Make(int32_t max, std::vector<SessionManagerOpt> extra = {}) {
    std::vector<SessionManagerOpt> opts = {
        WithSessionManagerTaskSize(2),
        WithSessionManagerTaskChannelSize(10),
        WithSessionManagerMaxLic(max),
        WithSessionManagerBestLic(max),
        WithSessionManagerTimeout(15s),
        WithSessionManagerRollTime(5s),
        WithSessionManagerReportInterval(1000),
        WithSessionManagerStrategy(0),
        WithSessionManagerWave(10),
        WithSessionManagerAuthFilterWin(10s),
        WithSessionManagerClock(clock_),
        WithSessionManagerFatal([this](const std::string& t) {
          std::lock_guard lk(fatal_mu_);
          fatals_.push_back(t);
        }),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto r = NewSessionManager(opts);
    EXPECT_TRUE(r.ok()) << r.status().text();
    if (!r.ok()) return nullptr;
    // The expiry task has built its ticker: later Advance calls move it.
    clock_.WaitForSleepers(1);  // one manager per test
    return *r;
  }

  // Moves the fake clock by one expiry period and waits until that round has been handled: the
  // expiry task sleeps again towards its next tick. For a manager not started, whose expiry task
  // is the only one on the clock.
  void Roll(std::chrono::nanoseconds roll = 5s) {
    clock_.Advance(roll);
    WaitSettled();
  }
  // Every one of the manager's tasks on the clock (the expiry task, and the report task once
  // started) sleeps until a time still ahead: what the last Advance made due has been handled.
  void WaitSettled(int tasks = 1) {
    ASSERT_TRUE(Eventually([&] { return clock_.Settled(tasks); }));
  }

  std::vector<std::string> Fatals() {
    std::lock_guard lk(fatal_mu_);
    return fatals_;
  }

  base::FakeClock clock_;
  std::mutex fatal_mu_;
  std::vector<std::string> fatals_;  // guarded by fatal_mu_
};

// Records the callbacks a test's sessions receive.
struct Ends {
  std::mutex mu;
  std::map<std::string, int> count;                  // guarded by mu
  std::map<std::string, CallBackExceptions> causes;  // guarded by mu
  std::atomic<int> total{0};

  SessionCallback Callback() {
    return [this](const SessionTag& tag, const SessionData&, const CallBackExceptions& ex) {
      {
        std::lock_guard lk(mu);
        ++count[tag];
        causes[tag] = ex;
      }
      total.fetch_add(1);
    };
  }
  int Count(const std::string& tag) {
    std::lock_guard lk(mu);
    return count[tag];
  }
};

TEST_F(SessionManagerTest, CapacityAndDuplicates) {
  auto s = Make(3);
  for (const char* tag : {"a", "b", "c"}) {
    EXPECT_TRUE(s->SetSessionData(tag, 1, nullptr).ok()) << tag;
  }
  auto st = s->SetSessionData("d", 1, nullptr);
  EXPECT_EQ(st.text(), "lack of license -> now:3,max:3");
  EXPECT_EQ(s->NowLic(), 3);
  EXPECT_FALSE(s->GetSessionData("d").ok());

  s->DelSessionData("c");
  EXPECT_EQ(s->NowLic(), 2);
  EXPECT_TRUE(s->SetSessionData("x", 1, nullptr).ok());
  s->DelSessionData("b");
  EXPECT_EQ(s->SetSessionData("x", 2, nullptr).text(), "handle:x is already stored");
  EXPECT_EQ(s->NowLic(), 2);  // the slot taken for the duplicate is given back
  EXPECT_EQ(std::any_cast<int>(*s->GetSessionData("x")), 1);  // the stored session is untouched
}

TEST_F(SessionManagerTest, ZeroCapacityRefusesAll) {
  auto s = Make(0);
  EXPECT_EQ(s->SetSessionData("a", 1, nullptr).text(), "lack of license -> now:0,max:0");
  EXPECT_EQ(s->NowLic(), 0);
}

TEST_F(SessionManagerTest, GetReturnsTheStoredValue) {
  auto s = Make(2);
  auto data = std::make_shared<int>(7);
  ASSERT_TRUE(s->SetSessionData("h", data, nullptr).ok());
  auto r = s->GetSessionData("h");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(*r).get(), data.get());
  EXPECT_EQ(s->GetSessionData("nope").status().text(),
            "sessionData -> <nil>,sessionDataOk ->false,can't get the value of sessionTag nope "
            "from map");
}

TEST_F(SessionManagerTest, DeleteRunsCallbackOnCallerWithoutLocksAndThenFreesSlot) {
  auto s = Make(3);
  ASSERT_TRUE(s->SetSessionData("other", 1, nullptr).ok());
  std::thread::id ran_on;
  int32_t now_during = -1;
  bool reentered = false;
  CallBackExceptions got;
  auto cb = [&](const SessionTag& tag, const SessionData& d, const CallBackExceptions& ex) {
    ran_on = std::this_thread::get_id();
    now_during = s->NowLic();
    got = ex;
    // Re-entering the manager must not deadlock: no lock of the manager is held here.
    reentered = s->GetSessionData("other").ok() && !s->GetSessionData(tag).ok() &&
                s->SetSessionData("third", d, nullptr).ok();
    s->DelSessionData("third");
    s->UpdateDelay();
  };
  ASSERT_TRUE(s->SetSessionData("me", 1, cb).ok());
  auto cause = std::make_shared<CallBackExceptionImpl>("engine", "released");
  s->DelSessionData("me", {cause});
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(now_during, 2);  // still counted during its callback
  EXPECT_TRUE(reentered);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Caller(), "engine");
  EXPECT_EQ(s->NowLic(), 1);  // free right after
  EXPECT_FALSE(s->GetSessionData("me").ok());

  s->DelSessionData("me");  // unknown now: nothing happens
  EXPECT_EQ(s->NowLic(), 1);
}

TEST_F(SessionManagerTest, DelayedDeleteRunsOnAWorkerOnce) {
  auto s = Make(2);
  Ends ends;
  std::atomic<bool> other_thread{false};
  const auto me = std::this_thread::get_id();
  ASSERT_TRUE(s->SetSessionData(
                   "d", 1,
                   [&](const SessionTag& t, const SessionData& d, const CallBackExceptions& ex) {
                     other_thread = std::this_thread::get_id() != me;
                     ends.Callback()(t, d, ex);
                   })
                  .ok());
  s->DelSessionDataDelay("d");
  s->DelSessionDataDelay("d");
  ASSERT_TRUE(Eventually([&] { return s->NowLic() == 0; }));
  EXPECT_EQ(ends.Count("d"), 1);
  EXPECT_TRUE(other_thread);
}

TEST_F(SessionManagerTest, IdleSessionExpiresAfterTtlWithinOneRoll) {
  auto s = Make(2);
  std::atomic<int32_t> now_during{-1};
  Ends ends;
  auto cb = [&](const SessionTag& t, const SessionData& d, const CallBackExceptions& ex) {
    now_during = s->NowLic();
    ends.Callback()(t, d, ex);
  };
  ASSERT_TRUE(s->SetSessionData("idle", 1, cb).ok());
  Roll();  // +5s
  Roll();  // +10s
  Roll();  // +15s: exactly at the deadline, not after it
  EXPECT_EQ(ends.total.load(), 0);
  EXPECT_TRUE(s->GetSessionData("idle").ok());  // a read renews: deadline now +30s
  Roll();                                       // +20s
  Roll();                                       // +25s
  Roll();                                       // +30s
  EXPECT_EQ(ends.total.load(), 0);
  Roll();  // +35s: past the renewed deadline
  ASSERT_TRUE(Eventually([&] { return ends.total.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return s->NowLic() == 0; }));
  EXPECT_EQ(now_during.load(), 1);
  std::lock_guard lk(ends.mu);
  ASSERT_EQ(ends.causes["idle"].size(), 1u);
  EXPECT_EQ(ends.causes["idle"][0], CallBackSessionTimeOut());
  EXPECT_EQ(ends.causes["idle"][0]->Caller(), "brask-server");
  EXPECT_EQ(ends.causes["idle"][0]->Exception(), "session timeout");
}

TEST_F(SessionManagerTest, SessionReadEverySecondNeverExpires) {
  auto s = Make(2);
  Ends ends;
  ASSERT_TRUE(s->SetSessionData("busy", 1, ends.Callback()).ok());
  for (int i = 1; i <= 60; ++i) {
    if (i % 5 == 0) {
      Roll(1s);
    } else {
      clock_.Advance(1s);
    }
    ASSERT_TRUE(s->GetSessionData("busy").ok()) << i;
  }
  EXPECT_EQ(ends.total.load(), 0);
}

// A read that lands after the expiry task took the entry off the list but before it checked the
// table keeps the session alive: its data is never handed out while being released.
TEST_F(SessionManagerTest, ReadDuringExpiryKeepsTheSession) {
  std::shared_ptr<SessionManager> s;
  std::atomic<int> reads{0};
  std::atomic<bool> read_ok{false};
  s = Make(2, {[&](SessionManagerOptions& o) {
             o.after_unlist = [&](const SessionTag& tag) {
               if (reads.fetch_add(1) == 0) read_ok = s->GetSessionData(tag).ok();
             };
           }});
  Ends ends;
  ASSERT_TRUE(s->SetSessionData("r", 1, ends.Callback()).ok());
  for (int i = 0; i < 4; ++i) Roll();  // +20s: idle, taken off the list, then read
  EXPECT_EQ(reads.load(), 1);
  EXPECT_TRUE(read_ok.load());
  EXPECT_EQ(ends.total.load(), 0);
  EXPECT_TRUE(s->GetSessionData("r").ok());  // deadline now +35s
  // It is back in the list, so it still expires once idle.
  for (int i = 0; i < 3; ++i) Roll();  // +35s
  EXPECT_EQ(ends.total.load(), 0);
  Roll();  // +40s
  ASSERT_TRUE(Eventually([&] { return ends.total.load() == 1; }));
  EXPECT_EQ(reads.load(), 2);
}

// Deletions racing expiry: every session ends exactly once and every slot comes back.
TEST_F(SessionManagerTest, DeleteRacingExpiryGivesExactlyOneCallback) {
  constexpr int kSessions = 24;
  constexpr int kRounds = 30;
  auto s = Make(kSessions);
  Ends ends;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSessions; ++i) {
      ASSERT_TRUE(
          s->SetSessionData(std::to_string(round) + "/" + std::to_string(i), i, ends.Callback())
              .ok());
    }
    // Past the deadline at the next scan, while two tasks delete the same sessions.
    clock_.Advance(15s);
    std::vector<std::jthread> deleters;
    for (int d = 0; d < 2; ++d) {
      deleters.emplace_back([&, round, d] {
        for (int i = d; i < kSessions + d; ++i) {
          s->DelSessionData(std::to_string(round) + "/" + std::to_string(i % kSessions));
        }
      });
    }
    clock_.Advance(5s);
    deleters.clear();
    WaitSettled();
    ASSERT_TRUE(Eventually([&] { return s->NowLic() == 0; })) << "round " << round;
  }
  EXPECT_EQ(ends.total.load(), kSessions * kRounds);
  std::lock_guard lk(ends.mu);
  for (const auto& [tag, n] : ends.count) EXPECT_EQ(n, 1) << tag;
}

// The capacity the last UpdateOTF asked for, as a further UpdateOTF's option sees it. The option
// leaves it as it is and the deadline has passed, so this call changes nothing where the slots in
// use exceed what was asked.
int32_t AskedLic(SessionManager& s) {
  int32_t asked = -1;
  (void)s.UpdateOTF(std::chrono::steady_clock::time_point::min(),
                    {[&](int32_t& expect) { asked = expect; }});
  return asked;
}

TEST_F(SessionManagerTest, UpdateOTFGrowsAtOnceAndShrinksWhenSlotsFree) {
  auto s = Make(2);
  const auto soon = std::chrono::steady_clock::now() + 30s;
  ASSERT_TRUE(s->UpdateOTF(soon, {WithSessionManagerMaxLicOTF(3)}).ok());
  EXPECT_EQ(s->MaxLic(), 3);
  for (const char* tag : {"a", "b", "c"}) ASSERT_TRUE(s->SetSessionData(tag, 1, nullptr).ok());

  // Shrinking to the number in use succeeds at once.
  ASSERT_TRUE(s->UpdateOTF(soon, {WithSessionManagerMaxLicOTF(3)}).ok());

  // Shrinking below it waits for a slot; meanwhile the old capacity holds.
  auto done = std::async(std::launch::async, [&] {
    return s->UpdateOTF(std::chrono::steady_clock::now() + 30s, {WithSessionManagerMaxLicOTF(2)});
  });
  ASSERT_TRUE(Eventually([&] { return AskedLic(*s) == 2; }));
  EXPECT_EQ(s->MaxLic(), 3);
  s->DelSessionData("a");
  auto st = done.get();
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(s->MaxLic(), 2);
  EXPECT_EQ(s->SetSessionData("d", 1, nullptr).text(), "lack of license -> now:2,max:2");

  // Shrink to 0 succeeds once every slot is free.
  s->DelSessionData("b");
  s->DelSessionData("c");
  EXPECT_TRUE(s->UpdateOTF(soon, {WithSessionManagerMaxLicOTF(0)}).ok());
  EXPECT_EQ(s->MaxLic(), 0);
}

TEST_F(SessionManagerTest, UpdateOTFShrinkGivesUpAtDeadlineOrCancel) {
  auto s = Make(2);
  ASSERT_TRUE(s->SetSessionData("a", 1, nullptr).ok());
  ASSERT_TRUE(s->SetSessionData("b", 1, nullptr).ok());
  auto st = s->UpdateOTF(std::chrono::steady_clock::now() + 20ms, {WithSessionManagerMaxLicOTF(1)});
  EXPECT_EQ(st.text(), "context deadline exceeded");
  EXPECT_EQ(s->MaxLic(), 2);
  EXPECT_EQ(AskedLic(*s), 1);

  std::stop_source cancel;
  auto done = std::async(std::launch::async, [&] {
    return s->UpdateOTF(std::chrono::steady_clock::time_point::max(),
                        {WithSessionManagerMaxLicOTF(0)}, cancel.get_token());
  });
  ASSERT_TRUE(Eventually([&] { return AskedLic(*s) == 0; }));
  cancel.request_stop();
  EXPECT_EQ(done.get().text(), "context canceled");
  EXPECT_EQ(s->MaxLic(), 2);
}

TEST_F(SessionManagerTest, UpdateDelayNeverBlocksAndCollapses) {
  auto lb = std::make_shared<FakeLb>();
  std::promise<void> release;
  lb->hold = true;
  lb->hold_until = release.get_future().share();
  auto s = Make(4, {WithSessionManagerReporter(lb)});
  s->UpdateDelay();
  ASSERT_TRUE(Eventually([&] { return lb->entered.load() == 1; }));  // one running, held
  for (int i = 0; i < 100; ++i) s->UpdateDelay();                    // one pending, rest dropped
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return lb->entered.load() == 2; }));
  // A report that does not come has no event to wait on: a short real-time window gives a
  // wrongly queued third report the chance to show up before checking.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lb->entered.load(), 2);
}

TEST_F(SessionManagerTest, StartLogsInAndReportsOnTime) {
  auto lb = std::make_shared<FakeLb>();
  ReportIdentity bc;
  bc.service = "svc";
  bc.project = "a<b>&c";
  auto s = Make(
      4, {WithSessionManagerReporter(lb), WithSessionManagerBc(bc), WithSessionManagerBestLic(3)});
  ASSERT_TRUE(s->SetSessionData("a", 1, nullptr).ok());
  ASSERT_TRUE(s->Start().ok());
  {
    std::lock_guard lk(lb->mu);
    ASSERT_EQ(lb->logins.size(), 1u);
    EXPECT_EQ(lb->logins[0].svc, "svc");
    EXPECT_EQ(lb->logins[0].total, 4);
    EXPECT_EQ(lb->logins[0].idle, 3);
    EXPECT_EQ(lb->logins[0].best, 3);
    EXPECT_EQ(lb->logins[0].param.at("bc"),
              "{\"CfgDefault\":\"\",\"CfgMode\":0,\"CfgName\":\"\",\"CompanionUrl\":\"\","
              "\"Group\":\"\",\"Project\":\"a\\u003cb\\u003e\\u0026c\",\"Service\":\"svc\","
              "\"Version\":\"\"}");
  }
  ASSERT_TRUE(Eventually([&] { return lb->Updates().size() == 1; }));  // at once
  clock_.WaitForSleepers(2);                                           // expiry + report tasks
  clock_.Advance(1s);
  WaitSettled(2);
  auto ups = lb->Updates();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].total, 4);
  EXPECT_EQ(ups[1].idle, 3);
  EXPECT_EQ(ups[1].best, 3);
}

TEST_F(SessionManagerTest, StrategyOneReportsOnlyOnAWave) {
  auto lb = std::make_shared<FakeLb>();
  auto s = Make(20, {WithSessionManagerReporter(lb), WithSessionManagerStrategy(1)});
  ASSERT_TRUE(s->Start().ok());
  clock_.WaitForSleepers(2);  // the report task has taken its milepost (0)
  auto tick = [&] {
    clock_.WaitForSleepers(2);
    clock_.Advance(1s);
    WaitSettled(2);
  };
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(s->SetSessionData(std::to_string(i), 1, nullptr).ok());
  tick();
  EXPECT_EQ(lb->Updates().size(), 0u);  // differs by 9: nothing, and nothing at the start
  ASSERT_TRUE(s->SetSessionData("9", 1, nullptr).ok());
  tick();
  auto ups = lb->Updates();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].idle, 10);
  tick();
  EXPECT_EQ(lb->Updates().size(), 1u);  // milepost moved to 10
}

TEST_F(SessionManagerTest, StrategyTwoRampsTheIdleCount) {
  auto v2 = std::make_shared<FakeV2>();
  auto s = Make(100, {WithSessionManagerReporterv2(v2), WithSessionManagerStrategy(2)});
  clock_.Advance(2500ms);
  EXPECT_EQ(s->getAuthInfo().idle, 25);
  clock_.Advance(7500ms);
  EXPECT_EQ(s->getAuthInfo().idle, 100);
  clock_.Advance(1ms);
  auto a = s->getAuthInfo();
  EXPECT_EQ(a.total, 100);
  EXPECT_EQ(a.idle, 100);
  EXPECT_EQ(a.best, 100);

  ASSERT_TRUE(s->Start().ok());
  ASSERT_TRUE(Eventually([&] { return v2->Reports().size() == 1; }));  // at once
  // Closeout: the report task stops and signals, so no 3 s wait; then offline.
  s->Closeout();
  EXPECT_EQ(v2->offlines.load(), 1);
  EXPECT_EQ(s->Update().text(), "logout called");
}

std::string ReadAll(const std::string& file) {
  std::stringstream all;
  all << std::ifstream(file).rdbuf();
  return all.str();
}

// Under every strategy, and with no reporter at all, the report task's end (or its absence) lets
// Closeout log out at once, without its 3 s bound; then it waits for the last session in steps of
// 100 ms.
TEST_F(SessionManagerTest, CloseoutLogsOutWithoutWaitingThenDrains) {
  struct Case {
    const char* name;
    int strategy;
    bool v1, v2;
  };
  const Case cases[] = {
      {"ReportOnTime", ReportOnTime, true, false},
      {"ReportOnAuthorization", ReportOnAuthorization, true, false},
      {"ReportOnIdles", ReportOnIdles, false, true},
      {"no reporter", ReportOnTime, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir tmp("session_closeout");
    const std::string file = tmp.path() + "/session.log";
    auto log =
        brask::utils::NewLocalLog({brask::utils::SetLevel("info"), brask::utils::SetAsync(false),
                                   brask::utils::SetFileName(file)});
    ASSERT_TRUE(log.ok()) << log.status().text();
    auto lb = std::make_shared<FakeLb>();
    auto v2 = std::make_shared<FakeV2>();
    std::vector<SessionManagerOpt> opts = {WithSessionManagerStrategy(c.strategy),
                                           WithSessionManagerLogger(log->get())};
    if (c.v1) opts.push_back(WithSessionManagerReporter(lb));
    if (c.v2) opts.push_back(WithSessionManagerReporterv2(v2));
    auto s = Make(2, opts);
    ASSERT_TRUE(s->Start().ok());
    ASSERT_TRUE(s->SetSessionData("a", 1, nullptr).ok());
    if (c.v1 || c.v2) clock_.WaitForSleepers(2);  // expiry and report tasks
    auto done = std::async(std::launch::async, [&] { s->Closeout(); });
    // The clock stands still: only the session keeps Closeout.
    ASSERT_TRUE(
        Eventually([&] { return ReadAll(file).find("sessionManager wait") != std::string::npos; }));
    EXPECT_EQ(lb->logouts.load(), c.v1 ? 1 : 0);
    EXPECT_EQ(v2->offlines.load(), c.v2 ? 1 : 0);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    s->DelSessionData("a");
    clock_.WaitForSleepers(2);  // expiry and Closeout's pause; the report task has ended
    clock_.Advance(100ms);
    done.get();
    if (c.v1 || c.v2) {
      EXPECT_EQ(s->Update().text(), "logout called");
    }
    s.reset();
    (*log)->Closeout();
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.find("can't receive stop reporting signal"), std::string::npos) << text;
    EXPECT_NE(text.find("already stop reporting"), std::string::npos) << text;
    EXPECT_NE(text.find("sessionManager exit"), std::string::npos) << text;
  }
}

// A report in progress at the stop holds the logout only until it has been sent.
TEST_F(SessionManagerTest, CloseoutWaitsForAReportInProgress) {
  auto lb = std::make_shared<FakeLb>();
  std::promise<void> release;
  lb->hold = true;
  lb->hold_until = release.get_future().share();
  auto s = Make(2, {WithSessionManagerReporter(lb)});
  ASSERT_TRUE(s->Start().ok());
  ASSERT_TRUE(Eventually([&] { return lb->entered.load() == 1; }));  // the first report hangs
  auto done = std::async(std::launch::async, [&] { s->Closeout(); });
  clock_.WaitForSleepers(2);  // expiry and Closeout's bounded wait
  EXPECT_EQ(lb->logouts.load(), 0);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return lb->logouts.load() == 1; }));  // no clock moved
  done.get();
}

TEST_F(SessionManagerTest, IllegalStrategyIsFatalAtFirstUse) {
  auto lb = std::make_shared<FakeLb>();
  auto s = Make(2, {WithSessionManagerStrategy(5), WithSessionManagerReporter(lb)});
  EXPECT_TRUE(Fatals().empty());  // nothing at construction
  EXPECT_EQ(s->Update().text(), "the strategy->5 is illegal");
  EXPECT_EQ(s->LoginOut("id").text(), "the strategy->5 is illegal");
  ASSERT_TRUE(s->Start().ok());  // the report task meets it too
  ASSERT_TRUE(Eventually([&] { return Fatals().size() == 3; }));
  for (const auto& f : Fatals()) EXPECT_EQ(f, "the strategy->5 is illegal");
}

TEST_F(SessionManagerTest, LoginFailureAtStartIsFatal) {
  auto lb = std::make_shared<FakeLb>();
  lb->login_result = base::Status("zk down");
  auto s = Make(2, {WithSessionManagerReporter(lb)});
  EXPECT_FALSE(s->Start().ok());
  ASSERT_EQ(Fatals().size(), 1u);
  EXPECT_EQ(Fatals()[0], "s.reporter.Login fail");
}

// A stop during the start cuts the log-in short: the start goes on to the stop, not to a fatal end.
TEST_F(SessionManagerTest, LoginCutShortByTheStopIsNotFatal) {
  auto lb = std::make_shared<FakeLb>();
  lb->login_result = base::Status("zk: stopped");
  std::stop_source stop;
  stop.request_stop();
  auto s = Make(2, {WithSessionManagerReporter(lb), WithSessionManagerStop(stop.get_token())});
  EXPECT_TRUE(s->Start().ok());
  EXPECT_EQ(lb->logins.size(), 1u);
  EXPECT_TRUE(Fatals().empty());
}

TEST_F(SessionManagerTest, SettingsThatWouldSpinOrHangAreRefused) {
  struct Case {
    SessionManagerOpt opt;
    const char* want;
  };
  const Case cases[] = {
      {WithSessionManagerTimeout(0s), "fc.ttl -> 0s is invalid, it must be above 0"},
      {WithSessionManagerRollTime(0s), "fc.roll -> 0s is invalid, it must be above 0"},
      {WithSessionManagerTaskSize(0), "fc.tasksize -> 0 is invalid, it must be above 0"},
      {WithSessionManagerMaxLic(-1), "fc.max -> -1 is invalid, it must be 0 or more"},
      {WithSessionManagerTaskChannelSize(-1),
       "fc.taskchsize -> -1 is invalid, it must be 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = NewSessionManager({WithSessionManagerTaskSize(1), WithSessionManagerTimeout(1s),
                                WithSessionManagerRollTime(1s), c.opt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.want);
  }
  // The report period matters only with a reporter, the ramp window only under strategy 2.
  EXPECT_TRUE(NewSessionManager({WithSessionManagerTaskSize(1), WithSessionManagerTimeout(1s),
                                 WithSessionManagerRollTime(1s)})
                  .ok());
  auto r = NewSessionManager({WithSessionManagerTaskSize(1), WithSessionManagerTimeout(1s),
                              WithSessionManagerRollTime(1s), WithSessionManagerStrategy(2)});
  EXPECT_EQ(r.status().text(), "fc.filterwin -> 0s is invalid, it must be above 0");
  r = NewSessionManager({WithSessionManagerTaskSize(1), WithSessionManagerTimeout(1s),
                         WithSessionManagerRollTime(1s),
                         WithSessionManagerReporter(std::make_shared<FakeLb>())});
  EXPECT_EQ(r.status().text(), "fc.report -> 0s is invalid, it must be above 0");
}

// Log pairs carry counts as JSON numbers and durations as seconds.
TEST_F(SessionManagerTest, LogPairsAreNumbers) {
  const test::TempDir tmp("session_pairs");
  const std::string file = tmp.path() + "/session.log";
  auto log =
      brask::utils::NewLocalLog({brask::utils::SetLevel("debug"), brask::utils::SetAsync(false),
                                 brask::utils::SetFileName(file)});
  ASSERT_TRUE(log.ok()) << log.status().text();
  auto s = Make(1, {WithSessionManagerLogger(log->get())});
  ASSERT_TRUE(s->SetSessionData("a", 1, nullptr).ok());
  EXPECT_FALSE(s->SetSessionData("b", 1, nullptr).ok());
  s.reset();
  (*log)->Closeout();
  std::stringstream all;
  all << std::ifstream(file).rdbuf();
  const std::string text = all.str();
  for (const char* want : {"\"timeout\":15,", "\"NowLic\":1,", "\"MaxLic\":1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  EXPECT_EQ(text.find("\"NowLic\":\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"timeout\":\""), std::string::npos) << text;
}

}  // namespace
}  // namespace brask::server
