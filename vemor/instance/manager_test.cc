#include "vemor/instance/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/manager_testing.h"
#include "vemor/instance/pool_test_util.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Gate;
using testing::OpenAtEnd;

class ManagerTest : public testing::PoolFixture {};

TEST_F(ManagerTest, PoolOfTwoRefusesTheThirdUntilOneIsReturned) {
  Make(2, 2);
  EXPECT_EQ(TEST_Peer::release_queue_capacity(*pool_), 10u);  // five times the pool size
  auto a = pool_->Acquire("a", {});
  auto b = pool_->Acquire("b", {});
  ASSERT_TRUE(a.inst && b.inst);
  EXPECT_NE(a.inst, b.inst);
  EXPECT_EQ(a.inst->context(), "a");

  auto c = pool_->Acquire("c", {});
  EXPECT_EQ(c.inst, nullptr);
  EXPECT_EQ(c.errNum, 10110);
  EXPECT_TRUE(c.errInfo == frame::ErrorInstNotEnouth);
  EXPECT_EQ(c.errInfo.text(), "service license not enough");

  EXPECT_EQ(pool_->Release("a").code, 0);
  // The session manager counts a session until its deletion callback (which frees the record)
  // has returned, so wait for both.
  ASSERT_TRUE(
      Eventually([&] { return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 1; }));
  EXPECT_EQ(a.inst->context(), "");
  auto c2 = pool_->Acquire("c", {});
  ASSERT_TRUE(c2.inst);
  EXPECT_EQ(c2.inst, a.inst);
}

TEST_F(ManagerTest, RefusedStoreLeavesTheRecordFree) {
  struct Case {
    const char* name;
    int32_t max;
    const char* first;
    const char* second;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"session manager full", 1, "x", "y", "lack of license -> now:"},
      {"handle already stored", 2, "h", "h", "handle:h is already stored"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(2, tc.max);
    ASSERT_TRUE(pool_->Acquire(tc.first, {}).inst);
    auto r = pool_->Acquire(tc.second, {});
    EXPECT_EQ(r.inst, nullptr);
    EXPECT_EQ(r.errNum, 10110);
    EXPECT_FALSE(r.errInfo == frame::ErrorInstNotEnouth);
    EXPECT_EQ(std::string(r.errInfo.text()).rfind(tc.want_prefix, 0), 0u) << r.errInfo.text();
    EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);
    TearDown();
  }
}

TEST_F(ManagerTest, QueryAnswersByHistory) {
  Make(2, 2);
  auto a = pool_->Acquire("a", {});
  ASSERT_TRUE(a.inst);
  EXPECT_EQ(pool_->Query("a").inst, a.inst);

  EXPECT_EQ(pool_->Query("never").errNum, 10008);
  EXPECT_TRUE(pool_->Query("never").errInfo == frame::ErrorInvalidInstHdl);

  pool_->Release("a");
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 2; }));
  auto r = pool_->Query("a");
  EXPECT_EQ(r.errNum, 10101);
  EXPECT_EQ(r.errInfo.text(), "service instance inactive, already release");

  // 999 later releases keep it; the 1000th pushes it out of the history.
  for (int i = 0; i < 999; ++i) pool_->Release("other" + std::to_string(i));
  EXPECT_EQ(pool_->Query("a").errNum, 10101);
  pool_->Release("last");
  r = pool_->Query("a");
  EXPECT_EQ(r.errNum, 10008);
  EXPECT_EQ(r.errInfo.text(), "service instance invalid");
}

TEST_F(ManagerTest, ExpiredSessionIsReturnedAndAnsweredAsUnknown) {
  Make(1, 1);
  ASSERT_TRUE(pool_->Acquire("e", {{"appid", "app"}}).inst);
  ExpireAll();
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 1; }));
  EXPECT_EQ(pool_->Query("e").errNum, 10008);  // an expired session is not in the history
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());
}

TEST_F(ManagerTest, UpdateLicGrowsChecksAndBoundsItsInput) {
  Make(2, 2);
  // Not a number: refused, but the load-balancing type is already recorded.
  auto st = pool_->UpdateLic({{"authzNo", "abc"}, {"timeout", "100"}, {"lbType", "gpu"}});
  EXPECT_EQ(st.code, 10107);
  EXPECT_EQ(st.err.text(), "service para value invalid");
  EXPECT_EQ(lb_type(), "gpu");

  struct Bad {
    const char* authz;
    const char* timeout;
  };
  for (const Bad& b : {Bad{"-1", "0"}, Bad{"4097", "0"}, Bad{"99999999999999999999", "0"},
                       Bad{"2", "x"}, Bad{"", "0"}, Bad{"+-2", "0"}, Bad{" 2", "0"}}) {
    SCOPED_TRACE(b.authz);
    EXPECT_EQ(pool_->UpdateLic({{"authzNo", b.authz}, {"timeout", b.timeout}}).code, 10107);
  }
  EXPECT_EQ(TEST_Peer::size(*pool_), 2u);
  EXPECT_EQ(cache_->MaxLic(), 2);

  EXPECT_EQ(pool_->UpdateLic({{"authzNo", "4"}, {"timeout", "100"}}).code, 0);
  EXPECT_EQ(TEST_Peer::size(*pool_), 4u);
  EXPECT_EQ(TEST_Peer::free_count(*pool_), 4u);
  EXPECT_EQ(cache_->MaxLic(), 4);
  EXPECT_EQ(lb_type(), "");  // a missing lbType is recorded as empty

  ASSERT_TRUE(pool_->Acquire("s1", {}).inst);
  ASSERT_TRUE(pool_->Acquire("s2", {}).inst);
  st = pool_->UpdateLic({{"authzNo", "1"}, {"timeout", "0"}});
  EXPECT_EQ(st.code, 10104);
  EXPECT_EQ(cache_->MaxLic(), 4);
  EXPECT_EQ(TEST_Peer::size(*pool_), 4u);  // the pool never shrinks

  // A huge wait is cut to the maximum; growing does not wait at all.
  EXPECT_EQ(pool_->UpdateLic({{"authzNo", "+5"}, {"timeout", "9223372036854775807"}}).code, 0);
  EXPECT_EQ(TEST_Peer::size(*pool_), 5u);
}

// Capacity updates cannot hold the request tasks: of many that would wait for a shrink, one
// waits and the others return at once; the latest target is the one that takes effect.
TEST_F(ManagerTest, OnlyOneCapacityChangeWaitsAndTheLatestWins) {
  Make(2, 2);
  ASSERT_TRUE(pool_->Acquire("s1", {}).inst);
  ASSERT_TRUE(pool_->Acquire("s2", {}).inst);
  constexpr int kCalls = 70;
  std::atomic<int> returned{0}, nonzero{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&] {
      // A shrink below the two busy sessions: it could only end by its 20 s deadline.
      if (pool_->UpdateLic({{"authzNo", "1"}, {"timeout", "20000"}}).code != 0) ++nonzero;
      ++returned;
    });
  }
  ASSERT_TRUE(Eventually([&] { return returned.load() == kCalls - 1; }, 10s));
  EXPECT_EQ(nonzero.load(), 0);
  EXPECT_EQ(cache_->MaxLic(), 2);
  // The latest update grows to 3: it returns at once and the waiting one ends with its target.
  EXPECT_EQ(pool_->UpdateLic({{"authzNo", "3"}, {"timeout", "0"}}).code, 0);
  ASSERT_TRUE(Eventually([&] { return returned.load() == kCalls; }, 10s));
  for (auto& t : calls) t.join();
  EXPECT_EQ(nonzero.load(), 0);
  EXPECT_EQ(cache_->MaxLic(), 3);
  EXPECT_EQ(TEST_Peer::size(*pool_), 3u);
  EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);
}

TEST_F(ManagerTest, CallbackStopsTheWorkerBeforeReturningTheRecord) {
  struct Seen {
    std::string context;
    bool alive = true;
    bool stop_requested = false;
    std::size_t free_at_end = 99;
  };
  auto seen = std::make_shared<Seen>();
  Manager* pool = nullptr;
  PoolOptions opt;
  opt.hooks.worker = [seen, &pool](ServiceInst& inst, const std::string&, std::stop_token st) {
    (void)base::Eventually([&] { return !inst.sessAlive(); }, 60s);  // runs until its session ends
    seen->context = inst.context();
    seen->alive = inst.sessAlive();
    seen->stop_requested = st.stop_requested();
    seen->free_at_end = TEST_Peer::free_count(*pool);
  };
  Make(1, 1, std::move(opt));
  pool = pool_.get();
  auto a = pool_->Acquire("w", {{"appid", "app"}});
  ASSERT_TRUE(a.inst);
  protocol::LoaderInput in;
  in.headers = {{"appid", "app"}, {"sid", "sid-1"}};
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  a.inst->setExcp(10905, frame::Error::New("boom;code=7"));
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_EQ(cc["app"], 1u);

  pool_->Release("w");
  // The callback has returned once the slot is free.
  ASSERT_TRUE(
      Eventually([&] { return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 0; }));
  EXPECT_FALSE(a.inst->worker_running());
  EXPECT_EQ(seen->context, "");
  EXPECT_FALSE(seen->alive);
  EXPECT_EQ(seen->free_at_end, 0u);  // the record came back only after the worker ended
  EXPECT_EQ(a.inst->checkExcp().code, 0);
  EXPECT_TRUE(a.inst->checkExcp().err.nil());
  cc.clear();
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());
}

TEST_F(ManagerTest, CallbackReleasesAOneShotWorkerWaitingForItsStart) {
  Make(1, 1);  // the stand-in worker: a one-shot one waits for its start signal
  auto a = pool_->Acquire("once", {});
  protocol::LoaderInput in;
  in.state = protocol::LoaderInput::ONCE;
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  EXPECT_TRUE(a.inst->worker_running());
  pool_->Release("once");
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 1; }));
  EXPECT_FALSE(a.inst->worker_running());
}

// Moves the fake clock far ahead when the test body ends, so that waits left on it (a worker's
// end, a give-up) run out, and waits until every session has ended: no deletion callback may
// reach the pool while it is torn down.
struct ClockFlush {
  base::FakeClock& clock;
  brask::server::SessionManager& cache;
  ~ClockFlush() {
    clock.Advance(1h);
    EXPECT_TRUE(Eventually([&] { return cache.NowLic() == 0; }));
  }
};

// Waits on the stop token only: what an idle session's worker does in its input wait.
void WaitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, st, [] { return false; });
}

// 64 sessions expire in one scan; each worker needs 200 ms (on the clock) to end once it is told
// to stop. The pool is whole again 200 ms after the scan: the reclaims run side by side, not one
// after another (that would take 64 x 200 ms). The slots stay taken until the records are back.
TEST_F(ManagerTest, MassExpiryIsReclaimedSideBySide) {
  constexpr int kPool = 64;
  const base::Clock::time_point scan = clock_.Now() + 2s;  // the first scan past the deadline
  const base::Clock::time_point ended = scan + 200ms;
  auto stopping = std::make_shared<std::atomic<int>>(0);
  PoolOptions opt;
  opt.clock = &clock_;
  opt.hooks.worker = [this, stopping, ended](ServiceInst&, const std::string&, std::stop_token st) {
    WaitForStop(st);
    ++*stopping;
    clock_.SleepUntil(ended);  // the engine's destroy and unload
  };
  Make(kPool, kPool, std::move(opt));
  ClockFlush flush{clock_, *cache_};
  protocol::LoaderInput in;
  for (int i = 0; i < kPool; ++i) {
    const std::string hdl = "s" + std::to_string(i);
    auto a = pool_->Acquire(hdl, {{"appid", "app"}});
    ASSERT_TRUE(a.inst);
    ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2", hdl).code, 0);
  }
  clock_.Advance(scan - clock_.Now());
  ASSERT_TRUE(Eventually([&] { return stopping->load() == kPool; }))
      << stopping->load() << " of " << kPool << " workers were told to stop";
  // Still counted while their workers end.
  EXPECT_TRUE(Eventually([&] { return cache_->NowLic() == kPool; })) << cache_->NowLic();
  EXPECT_EQ(pool_->Acquire("early", {}).errNum, 10110);

  clock_.Advance(ended - clock_.Now());
  ASSERT_TRUE(
      Eventually([&] { return TEST_Peer::free_count(*pool_) == kPool && cache_->NowLic() == 0; }));
  EXPECT_EQ(clock_.Now() - scan, 200ms);  // the reclaim time of the whole scan
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());
  for (int i = 0; i < kPool; ++i) ASSERT_TRUE(pool_->Acquire("n" + std::to_string(i), {}).inst);
  EXPECT_EQ(pool_->Acquire("one more", {}).errNum, 10110);
}

// A worker stuck in a plug-in call holds up only its own record: an idle session expiring in the
// same scan (after the stuck one) is back at once; the stuck record is left out of the pool after
// the give-up and comes back when its worker ends.
TEST_F(ManagerTest, HungWorkerHoldsUpOnlyItsOwnRecord) {
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  PoolOptions opt;
  opt.clock = &clock_;
  opt.hooks.worker = [gate](ServiceInst&, const std::string& hdl, std::stop_token st) {
    if (hdl == "stuck") {
      gate->Wait();  // ignores the stop request, like a hung plug-in call
      return;
    }
    WaitForStop(st);
  };
  Make(2, 2, std::move(opt));
  ClockFlush flush{clock_, *cache_};
  auto s = pool_->Acquire("stuck", {{"appid", "a"}});  // stored first: expires first
  auto n = pool_->Acquire("normal", {{"appid", "a"}});
  protocol::LoaderInput in;
  ASSERT_EQ(s.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  ASSERT_EQ(n.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);

  clock_.Advance(2s);  // one scan expires both
  ASSERT_TRUE(Eventually([&] {
    return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 1;
  })) << TEST_Peer::free_count(*pool_)
      << " free, NowLic " << cache_->NowLic();
  EXPECT_EQ(TEST_Peer::stuck_count(*pool_), 1u);
  EXPECT_EQ(LogText().find("instance left out of the pool"), std::string::npos);

  clock_.Advance(10s);  // the give-up: the slot goes, the record stays out
  ASSERT_TRUE(Eventually([&] { return cache_->NowLic() == 0; }));
  EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);
  EXPECT_NE(LogText().find("instance left out of the pool"), std::string::npos);
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());  // both sessions are over

  // Reclaim goes on: a new session takes the free record, expires and is reclaimed again.
  auto again = pool_->Acquire("again", {});
  ASSERT_TRUE(again.inst);
  EXPECT_EQ(again.inst, n.inst);
  EXPECT_EQ(pool_->Acquire("more", {}).errNum, 10110);
  ExpireAll();
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 1; }));

  gate->Open();
  ASSERT_TRUE(Eventually(
      [&] { return TEST_Peer::free_count(*pool_) == 2 && TEST_Peer::stuck_count(*pool_) == 0; }));
  ASSERT_TRUE(Eventually([&] { return LogText().find("worker ended late") != std::string::npos; }));
}

// A release that comes with the session's record runs on the releasing task and never waits
// there: a worker that has ended gives its record back before Release returns; a running one is
// told to stop and brings the record back itself when it ends, the session's slot taken until
// then.
TEST_F(ManagerTest, ReleaseWithTheRecordLeavesTheReclaimToTheWorker) {
  struct Case {
    const char* name;
    bool ended_first;  // the worker has ended before the release
  };
  for (const Case& tc : {Case{"worker ended", true}, Case{"worker still running", false}}) {
    SCOPED_TRACE(tc.name);
    auto gate = std::make_shared<Gate>();
    OpenAtEnd open_at_end{gate};
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    PoolOptions opt;
    opt.hooks.worker = [gate, stopped, tc](ServiceInst&, const std::string&, std::stop_token st) {
      if (tc.ended_first) return;
      WaitForStop(st);
      *stopped = true;
      gate->Wait();  // the engine's destroy and unload
    };
    Make(1, 1, std::move(opt));
    auto a = pool_->Acquire("r", {{"appid", "app"}});
    ASSERT_TRUE(a.inst);
    protocol::LoaderInput in;
    ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2", "r").code, 0);
    if (tc.ended_first) {
      ASSERT_TRUE(Eventually([&] { return !a.inst->worker_running(); }));
    }

    std::atomic<bool> returned{false};
    std::thread releaser([&] {
      pool_->Release("r", a.inst.get());
      returned = true;
    });
    const bool released = Eventually([&] { return returned.load(); });
    if (!released) gate->Open();  // a Release that waits for the worker: let it go, then fail
    releaser.join();
    ASSERT_TRUE(released) << "Release waited for the session's worker";
    EXPECT_EQ(pool_->Query("r").errNum, 10101);  // the session is over at once
    if (tc.ended_first) {
      EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);
      EXPECT_EQ(cache_->NowLic(), 0);
    } else {
      ASSERT_TRUE(Eventually([&] { return stopped->load(); }));
      EXPECT_EQ(TEST_Peer::free_count(*pool_), 0u);  // still the worker's
      EXPECT_EQ(cache_->NowLic(), 1);                // and its slot still taken
      EXPECT_EQ(pool_->Acquire("early", {}).errNum, 10110);
      EXPECT_EQ(TEST_Peer::stuck_count(*pool_), 1u);
      gate->Open();
      ASSERT_TRUE(
          Eventually([&] { return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 0; }));
      EXPECT_EQ(TEST_Peer::stuck_count(*pool_), 0u);
    }
    std::map<std::string, uint64_t> cc;
    counters_.CCQuery(cc);
    EXPECT_TRUE(cc.empty());
    EXPECT_NE(LogText().find("Call SessCallBack"), std::string::npos);
    auto next = pool_->Acquire("next", {});  // the record serves the next session
    EXPECT_EQ(next.inst, a.inst);
    pool_->Release("next", next.inst.get());  // never started: back at once
    EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);
    TearDown();
  }
}

// A released worker that does not end within the worker-stop bound is given up on: its slot is
// given back and its record stays out of the pool until the worker ends.
TEST_F(ManagerTest, ReleasedWorkerThatDoesNotEndIsGivenUpOn) {
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};  // a failed assertion must not leave the worker hung at teardown
  PoolOptions opt;
  opt.clock = &clock_;
  opt.hooks.worker = [gate](ServiceInst&, const std::string&, std::stop_token) {
    gate->Wait();  // ignores the stop request, like a hung plug-in call
  };
  Make(2, 2, std::move(opt));
  ClockFlush flush{clock_, *cache_};
  auto a = pool_->Acquire("hung", {{"appid", "a"}});
  protocol::LoaderInput in;
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2", "hung").code, 0);
  const int before = clock_.sleepers();
  pool_->Release("hung", a.inst.get());
  EXPECT_EQ(cache_->NowLic(), 1);
  clock_.WaitForSleepers(before + 1);  // the watch on the handed reclaims
  clock_.Advance(9s);
  EXPECT_EQ(cache_->NowLic(), 1);  // within the bound
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return cache_->NowLic() == 0; }));
  EXPECT_EQ(TEST_Peer::free_count(*pool_), 1u);  // the hung record stays out
  EXPECT_EQ(TEST_Peer::stuck_count(*pool_), 1u);
  EXPECT_NE(LogText().find("instance left out of the pool"), std::string::npos);
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());

  gate->Open();
  ASSERT_TRUE(Eventually(
      [&] { return TEST_Peer::free_count(*pool_) == 2 && TEST_Peer::stuck_count(*pool_) == 0; }));
  ASSERT_TRUE(Eventually([&] { return LogText().find("worker ended late") != std::string::npos; }));
}

// A streaming worker started without its wake runs from the wake, or from the stop of its
// release when no wake comes.
TEST_F(ManagerTest, WorkerStartedWithoutItsWakeRunsFromTheWakeOrTheStop) {
  for (bool wake : {true, false}) {
    SCOPED_TRACE(wake ? "woken" : "released first");
    auto ran = std::make_shared<std::atomic<bool>>(false);
    PoolOptions opt;
    opt.hooks.worker = [ran](ServiceInst&, const std::string&, std::stop_token st) {
      *ran = true;
      WaitForStop(st);
    };
    Make(1, 1, std::move(opt));
    protocol::LoaderInput in;
    {
      // A first session makes the record's thread (a new thread runs its first job at once).
      auto first = pool_->Acquire("first", {});
      ASSERT_EQ(first.inst->ResLoad(nullptr, &in, nullptr, "v2", "first").code, 0);
      ASSERT_TRUE(Eventually([&] { return ran->load(); }));
      pool_->Release("first", first.inst.get());
      ASSERT_TRUE(
          Eventually([&] { return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 0; }));
      *ran = false;
    }
    auto a = pool_->Acquire("w", {});
    ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2", "w", /*wake=*/false).code, 0);
    EXPECT_TRUE(a.inst->worker_running());
    EXPECT_FALSE(ran->load());
    if (wake) {
      a.inst->WakeWorker();
      ASSERT_TRUE(Eventually([&] { return ran->load(); }));
    }
    pool_->Release("w", a.inst.get());
    ASSERT_TRUE(
        Eventually([&] { return TEST_Peer::free_count(*pool_) == 1 && cache_->NowLic() == 0; }));
    EXPECT_TRUE(ran->load());
    TearDown();
  }
}

// Shutdown tells every worker to stop before it waits for any: four hung workers cost one
// give-up together, and Fini says how many it abandoned.
TEST_F(ManagerTest, FiniGivesUpOnHungWorkersTogether) {
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  PoolOptions opt;
  opt.clock = &clock_;
  opt.hooks.worker = [gate](ServiceInst&, const std::string& hdl, std::stop_token st) {
    if (hdl.rfind("hung", 0) == 0) {
      gate->Wait();
      return;
    }
    WaitForStop(st);
  };
  Make(5, 5, std::move(opt));
  ClockFlush flush{clock_, *cache_};
  std::vector<std::shared_ptr<ServiceInst>> hung;
  std::shared_ptr<ServiceInst> idle;
  protocol::LoaderInput in;
  for (const char* hdl : {"hung1", "hung2", "hung3", "hung4", "idle"}) {
    auto a = pool_->Acquire(hdl, {});
    ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
    (std::string_view(hdl) == "idle" ? idle : hung.emplace_back()) = a.inst;
  }
  const int before = clock_.sleepers();
  std::atomic<bool> done{false};
  std::size_t abandoned = 99;
  std::thread fini([&] {
    abandoned = pool_->Fini();
    done = true;
  });
  clock_.WaitForSleepers(before + 1);                                // Fini waits on the clock
  EXPECT_TRUE(Eventually([&] { return !idle->worker_running(); }));  // told, and gone at once
  clock_.Advance(10s);                                               // one give-up
  const bool returned = Eventually([&] { return done.load(); });
  gate->Open();
  fini.join();
  ASSERT_TRUE(returned) << "Fini needed more than one give-up for four hung workers";
  EXPECT_EQ(abandoned, 4u);
  EXPECT_EQ(TEST_Peer::abandoned_count(*pool_), 4u);
  EXPECT_EQ(pool_->Fini(), 0u);  // nothing left to finish
  for (auto& h : hung) ASSERT_TRUE(Eventually([&] { return !h->worker_running(); }));
}

TEST_F(ManagerTest, WorkerEndFreesTheSessionsResultQueue) {
  PoolOptions opt;
  opt.hooks.worker = [](ServiceInst& inst, const std::string& hdl, std::stop_token) {
    inst.work().respChan = AllocChan(hdl).amc;
    (void)base::Eventually([&] { return !inst.sessAlive(); }, 60s);  // runs until its session ends
  };
  Make(1, 1, std::move(opt));
  auto a = pool_->Acquire("async-hdl", {});
  protocol::LoaderInput in;
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  ASSERT_TRUE(Eventually([] { return QueryChan("async-hdl").amc != nullptr; }));
  pool_->Release("async-hdl");
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 1; }));
  EXPECT_TRUE(QueryChan("async-hdl").err == errInvalid);
}

TEST_F(ManagerTest, CatchCallBackListsBusySessions) {
  PoolOptions opt;
  opt.settings.retain_items = true;  // the crash catcher is on
  opt.hooks.worker = [](ServiceInst& inst, const std::string&, std::stop_token st) {
    protocol::MetaDesc d = testing::Desc("audio", protocol::MetaDesc::AUDIO,
                                         {{"rate", "16000"}, {"access", "ak"}, {"secret", "sk"}});
    inst.AppendUpData({std::string("abc"), "audio", std::make_shared<protocol::MetaDesc>(d)});
    protocol::MetaDesc o = testing::Desc("x", protocol::MetaDesc::OTHER);
    inst.AppendUpData({std::nullopt, "x", std::make_shared<protocol::MetaDesc>(o)});
    (void)base::Eventually([&] { return st.stop_requested() || !inst.sessAlive(); }, 60s);
  };
  Make(2, 2, std::move(opt));
  EXPECT_TRUE(pool_->CatchCallBack().empty());
  auto a = pool_->Acquire("c1", {});
  protocol::LoaderInput in;
  in.headers = {{"sid", "sid-c1"}};
  in.params = {{"p", "1"}};
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  ASSERT_TRUE(Eventually([&] { return a.inst->CatchTag().datas.size() == 2; }));

  auto tags = pool_->CatchCallBack();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Sid, "sid-c1");
  EXPECT_EQ(tags[0].Param, (StrMap{{"p", "1"}}));
  ASSERT_EQ(tags[0].DataList.size(), 2u);
  EXPECT_EQ(tags[0].DataList[0].Typ, "audio");
  // Storage credentials in the descriptions are masked as in the engine's logs.
  EXPECT_EQ(tags[0].DataList[0].Desc,
            (StrMap{{"rate", "16000"}, {"access", "******"}, {"secret", "******"}}));
  EXPECT_EQ(tags[0].DataList[0].Data, "abc");
  EXPECT_EQ(tags[0].DataList[1].Typ, "invalid data type");
  EXPECT_EQ(tags[0].DataList[1].Data, "");
}

TEST_F(ManagerTest, FiniFinishesRecordsAndRefusesLaterSessions) {
  auto gate = std::make_shared<Gate>();
  OpenAtEnd open_at_end{gate};
  PoolOptions opt;
  opt.worker_stop_wait = 100ms;
  opt.hooks.worker = [gate](ServiceInst& inst, const std::string& hdl, std::stop_token) {
    if (hdl == "hung") {
      gate->Wait();
      return;
    }
    (void)base::Eventually([&] { return !inst.sessAlive(); }, 60s);  // runs until its session ends
  };
  Make(3, 3, std::move(opt));
  protocol::LoaderInput in;
  auto h = pool_->Acquire("hung", {});
  auto r = pool_->Acquire("run", {});
  ASSERT_EQ(h.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  ASSERT_EQ(r.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  pool_->Fini();  // returns although one worker hangs
  EXPECT_FALSE(r.inst->worker_running());
  EXPECT_TRUE(h.inst->worker_running());
  EXPECT_EQ(TEST_Peer::size(*pool_), 0u);
  EXPECT_EQ(pool_->Acquire("late", {}).errNum, 10110);
  EXPECT_EQ(pool_->UpdateLic({{"authzNo", "5"}, {"timeout", "0"}}).code, 0);
  EXPECT_EQ(TEST_Peer::size(*pool_), 0u);
  // A late request of a finished session is harmless; its record starts no session any more.
  EXPECT_EQ(r.inst->DataReq(&in, nullptr).code, 0);
  EXPECT_EQ(r.inst->DataResp(0, nullptr).code, 0);
  EXPECT_EQ(r.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 10101);
  EXPECT_FALSE(r.inst->worker_running());
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return !h.inst->worker_running(); }));
}

TEST_F(ManagerTest, PoolCtrlFindsSessionsForTheCallbacks) {
  Make(1, 1);
  std::vector<std::string> sent;
  PoolCtrl ctrl(*pool_, [&](const ServiceInst::TaskAttrs& who, const std::string& key, int n) {
    sent.push_back(who.appid + "/" + who.svc + "/" + key + "/" + std::to_string(n));
  });
  auto a = pool_->Acquire("m", {});
  protocol::LoaderInput in;
  in.serviceId = "svc";
  in.headers = {{"appid", "app"}};
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  EXPECT_EQ(ctrl.MeterCtrl("m", "k", 3), 0);
  EXPECT_EQ(ctrl.TraceCtrl("m", "k", "v"), 0);
  EXPECT_EQ(ctrl.MeterCtrl("unknown", "k", 3), 10008);
  pool_->Release("m");
  ASSERT_TRUE(Eventually([&] { return TEST_Peer::free_count(*pool_) == 1; }));
  EXPECT_EQ(ctrl.TraceCtrl("m", "k", "v"), 10101);
  EXPECT_EQ(sent, (std::vector<std::string>{"app/svc/k/3"}));
}

// Many request tasks start, feed, end and release sessions while the clock expires idle ones:
// every record comes back, every count goes back to zero.
TEST_F(ManagerTest, ConcurrentSessionsAgainstExpiry) {
  Make(4, 4);
  std::atomic<bool> stop{false};
  std::thread expiry([&] {
    while (!stop) {
      clock_.Advance(300ms);
      // Paces the expiry against the request tasks on the real clock: not a wait for a state.
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> reqs;
  std::atomic<int> served{0};
  for (int t = 0; t < 4; ++t) {
    reqs.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string hdl = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto a = pool_->Acquire(hdl, {{"appid", "app" + std::to_string(t % 2)}});
        if (!a.inst) continue;
        protocol::LoaderInput in;
        in.headers = {{"appid", "app" + std::to_string(t % 2)}};
        in.pl.resize(1);
        in.pl[0].data = "x";
        if (a.inst->ResLoad(nullptr, &in, nullptr, "v2", hdl).code != 0) continue;
        auto q = pool_->Query(hdl);
        if (q.inst) {
          (void)q.inst->DataReq(&in, nullptr);
          (void)q.inst->DataResp(0, nullptr);
          (void)q.inst->DataException(nullptr);
        }
        (void)pool_->CatchCallBack();
        pool_->Release(hdl);
        ++served;
      }
    });
  }
  for (auto& r : reqs) r.join();
  stop = true;
  expiry.join();
  EXPECT_GT(served.load(), 0);
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(1s);
    return TEST_Peer::free_count(*pool_) == 4 && cache_->NowLic() == 0;
  }));
  std::map<std::string, uint64_t> cc;
  counters_.CCQuery(cc);
  EXPECT_TRUE(cc.empty());
}

TEST(AppCountersTest, CountsWhileAbove0) {
  AppCounters c;
  c.appCcrInc("a");
  c.appCcrInc("a");
  c.appCcrInc("");
  std::map<std::string, uint64_t> got{{"a", 9}, {"keep", 1}};
  c.CCQuery(got);
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"", 1}, {"a", 2}, {"keep", 1}}));
  c.appCcrDec("a");
  c.appCcrDec("a");
  c.appCcrDec("absent");
  c.appCcrDec("");
  got.clear();
  c.CCQuery(got);
  EXPECT_TRUE(got.empty());
}

TEST(DataTypeToStringTest, Names) {
  EXPECT_EQ(DataTypeToString(0), "text");
  EXPECT_EQ(DataTypeToString(1), "audio");
  EXPECT_EQ(DataTypeToString(2), "image");
  EXPECT_EQ(DataTypeToString(3), "video");
  EXPECT_EQ(DataTypeToString(4), "invalid data type");
  EXPECT_EQ(DataTypeToString(-1), "invalid data type");
}

}  // namespace
}  // namespace vemor::instance
