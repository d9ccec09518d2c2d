// Protected calls: fallbacks, tickets and the breaker's states on a fake clock, against
// in-process scripted peers.
#include "brask/client/circuit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "brask/client/errors.h"
#include "brask/client/test_peer.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Client> Make(const std::string& addr, const std::string& svc,
                             base::Clock& clock = base::Clock::Real()) {
  const std::string path = test::CaseTempDir("circuit_test") + "/cli.toml";
  std::ofstream(path)
      << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\nconn-timeout = 5000\n"
      << "taddrs = \"" << svc << "@" << addr << "\"\n";
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)}, clock);
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? *c : nullptr;
}

// Answers 7777 and "fallback:" + the reason.
HystrixFallback Answering() {
  return [](const CallContext&, const base::Status& err, const std::string&, const std::string&,
            utils::Req&) {
    auto res = utils::NewRes();
    res.SetParam("reason", err.text());
    return CallResult{res, 7777, base::Status()};
  };
}

void Configure(Client& c, const std::string& svc, const std::string& op,
               const std::vector<braskOpt>& opts) {
  EXPECT_TRUE(c.ConfigureHystrix(svc, op, opts).ok());
}

std::string Reason(const CallResult& r) { return r.res.GetParam("reason").first; }

TEST(CircuitTest, FallbacksAndWhatCallCtxRefusesFirst) {
  peers::BraskPeer peer;
  peers::Answer boom;
  boom.code = 3;
  boom.error = "boom";
  peer.Script("boom", boom);
  auto c = Make(peer.addr(), "cbsvc1");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  auto req = NewReq();
  // No fallback: a plain one-shot call that no breaker counts or limits.
  CallResult plain = caller->CallWrapper("cbsvc1", "hello", req, 2s);
  EXPECT_TRUE(plain.err.ok()) << plain.err.text();
  EXPECT_TRUE(c->circuit().byPass("cbsvc1", "hello"));
  auto unused = c->circuit().getCircuitBreaker("cbsvc1_hello");
  TEST_Peer::Drain(*unused);
  EXPECT_EQ(unused->collector().NumRequests()->Sum(std::chrono::system_clock::now()), 0);
  EXPECT_EQ(unused->PoolExecuted().Sum(std::chrono::system_clock::now()), 0);
  CallContext none;  // no deadline: the call gets no time at all
  EXPECT_EQ(caller->CallCtx(none, "cbsvc1", "hello", req).code, NETWORKEXCEPT);

  Configure(*c, "cbsvc1", "boom", {WithErrorFallback(Answering())});
  CallResult r = caller->CallWrapper("cbsvc1", "boom", req, 2s);
  EXPECT_EQ(r.code, 7777);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(Reason(r), "boom");

  CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 20s;
  CallContext deep = ctx;
  deep.currentHierarchy = 2;
  CallContext canceled = ctx;
  canceled.canceled = std::make_shared<std::atomic<bool>>(true);
  CallContext expired;
  expired.deadline = std::chrono::steady_clock::now() - 1ms;
  struct Case {
    const char* name;
    CallContext ctx;
    const char* op;
    int32_t code;
    std::string err;
  };
  const Case cases[] = {
      {"empty operation", ctx, "", INVAILDPARAM, "Invaild Op Params"},
      {"nested too deep", deep, "boom", -1, "recursive hierarchy exceed threshold"},
      {"canceled", canceled, "boom", -1, "timeout"},
      {"past its deadline", expired, "boom", -1, "timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CallResult r = caller->CallCtx(k.ctx, "cbsvc1", k.op, req);
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.err.text(), k.err);
  }

  // A fallback's own protected call runs one level deeper; one nested inside that does not.
  std::vector<std::string> inner;
  Configure(
      *c, "cbsvc1", "boom",
      {WithErrorFallback([&](const CallContext& fctx, const base::Status&, const std::string&,
                             const std::string&, utils::Req&) {
        auto again = NewReq();
        CallResult r = caller->CallCtx(fctx, "cbsvc1", "boom", again);
        inner.push_back(std::to_string(fctx.currentHierarchy) + ":" + Reason(r) + r.err.text());
        return CallResult{utils::Res(), 7777, base::Status()};
      })});
  EXPECT_EQ(caller->CallCtx(ctx, "cbsvc1", "boom", req).code, 7777);
  // Depth 1 reached the peer and its fallback (depth 2) was refused at once.
  EXPECT_EQ(inner, (std::vector<std::string>{"2:recursive hierarchy exceed threshold", "1:"}));

  Configure(*c, "cbsvc1", "boom",
            {WithErrorFallback([](const CallContext&, const base::Status&, const std::string&,
                                  const std::string&, utils::Req&) {
              return CallResult{utils::Res(), 1, base::Status("fb bad")};
            })});
  EXPECT_EQ(caller->CallWrapper("cbsvc1", "boom", req, 2s).err.text(),
            "fallback failed with 'fb bad'. run error was 'boom'");
  Configure(*c, "cbsvc1", "boom",
            {WithErrorFallback(
                [](const CallContext&, const base::Status&, const std::string&, const std::string&,
                   utils::Req&) -> CallResult { throw std::runtime_error("oops"); })});
  EXPECT_EQ(caller->CallWrapper("cbsvc1", "boom", req, 2s).err.text(),
            "fallback failed with 'oops'. run error was 'boom'");
}

TEST(CircuitTest, TheEleventhCallAtOnceLacksATicket) {
  auto peer = std::make_unique<peers::BraskPeer>();
  peers::Answer stall;
  stall.stall = 30s;  // ends when the peer stops
  peer->Script("slow", stall);
  auto c = Make(peer->addr(), "cbsvc2");
  ASSERT_TRUE(c);
  Configure(*c, "cbsvc2", "slow", {WithErrorFallback(Answering())});
  auto caller = NewCaller(c);
  std::vector<std::jthread> calls;
  for (int i = 0; i < 10; ++i) {
    calls.emplace_back([&] {
      auto req = NewReq();
      caller->CallWrapper("cbsvc2", "slow", req, 60s);
    });
  }
  ASSERT_TRUE(base::Eventually([&] { return peer->CallCount() == 10; }, 20s));
  auto req = NewReq();
  CallResult r = caller->CallWrapper("cbsvc2", "slow", req, 60s);
  EXPECT_EQ(Reason(r), "circuit open:lack of ticket");
  EXPECT_EQ(peer->CallCount(), 10u);
  peer->Stop();  // the stalled calls end
  calls.clear();
  // Each returned ticket handed the count in use (the returning one included) to the pool's
  // figures: ten returns, ten at most.
  auto breaker = c->circuit().getCircuitBreaker("cbsvc2_slow");
  EXPECT_EQ(breaker->PoolExecuted().Sum(std::chrono::system_clock::now()), 10);
  EXPECT_EQ(breaker->PoolMaxActiveRequests().Max(std::chrono::system_clock::now()), 10);
  EXPECT_EQ(breaker->ActiveCount(), 0);
}

TEST(CircuitTest, OpensOnErrorsAndATrialAfterTheSleepWindowClosesIt) {
  peers::BraskPeer peer;
  peers::Answer boom;
  boom.code = 3;
  boom.error = "boom";
  peer.Script("op", boom);
  base::FakeClock clock;  // outlives the client
  auto c = Make(peer.addr(), "cbsvc3", clock);
  ASSERT_TRUE(c);
  Configure(*c, "cbsvc3", "op",
            {WithErrorFallback(Answering()), WithRequestVolumeThreshold(4), WithSleepWindow(5000),
             WithErrorPercentThreshold(50)});
  auto caller = NewCaller(c);
  auto breaker = c->circuit().getCircuitBreaker("cbsvc3_op");
  auto call = [&] {
    auto req = NewReq();
    CallResult r = caller->CallWrapper("cbsvc3", "op", req, 2s);
    TEST_Peer::Drain(*breaker);
    return Reason(r);
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(), "boom") << i;  // below the volume: they pass
  EXPECT_EQ(peer.CallCount(), 4u);
  EXPECT_EQ(call(), "the errorPercent(100) exceed the ErrorPercentThreshold(50)");
  EXPECT_TRUE(breaker->IsOpen());
  EXPECT_EQ(call(), "open:true,forceOpen:false");
  EXPECT_EQ(peer.CallCount(), 4u);
  // The refusal that opened it and the one while open.
  EXPECT_EQ(breaker->collector().ShortCircuits()->Sum(clock.WallNow()), 2);

  clock.Advance(5s);
  EXPECT_EQ(call(), "boom");  // the trial fails: open for another window
  EXPECT_EQ(call(), "open:true,forceOpen:false");
  EXPECT_EQ(peer.CallCount(), 5u);

  clock.Advance(5s);
  peer.Script("op", peers::Answer{});  // the pair recovers
  auto req = NewReq();
  CallResult ok = caller->CallWrapper("cbsvc3", "op", req, 2s);
  TEST_Peer::Drain(*breaker);
  EXPECT_TRUE(ok.err.ok());
  EXPECT_EQ(ok.code, 0);
  EXPECT_FALSE(breaker->IsOpen());
  // Fresh statistics: only the trial that closed it.
  EXPECT_EQ(breaker->collector().NumRequests()->Sum(clock.WallNow()), 1);
  EXPECT_EQ(call(), "");  // passes again
  EXPECT_EQ(breaker->ReportEvent({}, std::chrono::steady_clock::now(), 0s).text(),
            "no event types sent for metrics");

  // Any configure starts every breaker afresh.
  Configure(*c, "cbsvc3", "other", {WithErrorFallback(Answering())});
  EXPECT_NE(c->circuit().getCircuitBreaker("cbsvc3_op"), breaker);
  // A flushed breaker ends with its monitor once no call holds it; DestroyClient flushes too.
  std::weak_ptr<CircuitBreaker> flushed = breaker;
  breaker.reset();
  EXPECT_TRUE(flushed.expired());
  std::weak_ptr<CircuitBreaker> last = c->circuit().getCircuitBreaker("cbsvc3_op");
  DestroyClient(*c);
  EXPECT_TRUE(last.expired());
}

TEST(CircuitTest, APeerThatAnswersAfterTheTimeOutOpensTheBreaker) {
  peers::BraskPeer peer;
  peers::Answer late;
  late.stall = 5s;  // ends when the peer stops
  peer.Script("late", late);
  base::FakeClock clock;  // outlives the client
  auto c = Make(peer.addr(), "cbsvc4", clock);
  ASSERT_TRUE(c);
  Configure(*c, "cbsvc4", "late",
            {WithErrorFallback(Answering()), WithRequestVolumeThreshold(4),
             WithErrorPercentThreshold(50)});
  auto caller = NewCaller(c);
  // A plain call first brings the connection up: the timed calls below then end at the transport,
  // not in a dial that a loaded machine makes longer than their 50 ms.
  auto warm = NewReq();
  ASSERT_TRUE(caller->CallWrapper("cbsvc4", "hello", warm, 10s).err.ok());
  auto breaker = c->circuit().getCircuitBreaker("cbsvc4_late");
  // The calls end with the transport's deadline error, the context expired by then: failures.
  for (int i = 0; i < 4; ++i) {
    auto req = NewReq();
    CallResult r = caller->CallWrapper("cbsvc4", "late", req, 50ms);
    TEST_Peer::Drain(*breaker);
    EXPECT_EQ(r.code, 7777);
    EXPECT_EQ(Reason(r), "Deadline Exceeded") << i;
  }
  EXPECT_EQ(breaker->collector().Failures()->Sum(clock.WallNow()), 4);
  EXPECT_EQ(breaker->collector().ContextDeadlineExceeded()->Sum(clock.WallNow()), 0);
  auto req = NewReq();
  CallResult r = caller->CallWrapper("cbsvc4", "late", req, 50ms);
  EXPECT_EQ(Reason(r), "the errorPercent(100) exceed the ErrorPercentThreshold(50)");
  EXPECT_TRUE(breaker->IsOpen());
  // The refused call is not sent (a late one may not be in yet); the plain one was. The
  // client's own pings of the address after the late calls are not counted.
  std::size_t sent = 0;
  for (const auto& line : peer.Calls())
    if (line.find("\"op\":\"ping\"") == std::string::npos) ++sent;
  EXPECT_LE(sent, 5u);
  peer.Stop();
}

TEST(CircuitTest, ConfigureFillsTheSettingsAndZeroTakesTheDefaults) {
  Circuit circuit;
  circuit.configure("s", "zero", CommandConfig{});
  const Settings d = circuit.getSettings("s_zero");
  EXPECT_EQ(d.Timeout, 1000ms);
  EXPECT_EQ(d.MaxConcurrentRequests, 10);
  EXPECT_EQ(d.RequestVolumeThreshold, 20u);
  EXPECT_EQ(d.SleepWindow, 5000ms);
  EXPECT_EQ(d.ErrorPercentThreshold, 50);
  CommandConfig set;
  for (const auto& o :
       {WithHystrixTimeout(7), WithMaxConcurrentRequests(3), WithRequestVolumeThreshold(4),
        WithSleepWindow(900), WithErrorPercentThreshold(25), WithErrorFallback(Answering())})
    o(set);
  circuit.configure("s", "set", set);
  const Settings g = circuit.getSettings("s_set");
  EXPECT_EQ(g.Timeout, 7ms);
  EXPECT_EQ(g.MaxConcurrentRequests, 3);
  EXPECT_EQ(g.RequestVolumeThreshold, 4u);
  EXPECT_EQ(g.SleepWindow, 900ms);
  EXPECT_EQ(g.ErrorPercentThreshold, 25);
  EXPECT_FALSE(circuit.byPass("s", "set"));
  EXPECT_TRUE(circuit.byPass("s", "zero"));
  // A pair name of any length is one key.
  const std::string long_op(100000, 'o');
  circuit.configure("s", long_op, set);
  EXPECT_FALSE(circuit.byPass("s", long_op));
  EXPECT_TRUE(circuit.byPass("s", long_op.substr(1)));
}

}  // namespace
}  // namespace brask::client
