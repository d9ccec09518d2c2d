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
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Client> Make(const std::string& addr, const std::string& svc) {
  static std::atomic<int> n{0};
  const std::string path = ::testing::TempDir() + "/circuit_test_" + std::to_string(getpid()) +
                           "_" + std::to_string(n++) + ".toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\nconn-timeout = 5000\n"
                      << "taddrs = \"" << svc << "@" << addr << "\"\n";
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)});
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
  // No fallback: a plain one-shot call.
  CallResult plain = caller->CallWrapper("cbsvc1", "hello", req, 2s);
  EXPECT_TRUE(plain.err.ok()) << plain.err.text();
  CallContext none;  // no deadline: the call gets no time at all
  EXPECT_EQ(caller->CallCtx(none, "cbsvc1", "hello", req).code, NETWORKEXCEPT);

  Configure(*c, "cbsvc1", "boom", {WithErrorFallback(Answering())});
  CallResult r = caller->CallWrapper("cbsvc1", "boom", req, 2s);
  EXPECT_EQ(r.code, 7777);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(Reason(r), "boom");

  CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 2s;
  EXPECT_EQ(caller->CallCtx(ctx, "cbsvc1", "", req).err, EINAILDOP());
  CallContext deep = ctx;
  deep.currentHierarchy = 2;
  CallResult d = caller->CallCtx(deep, "cbsvc1", "boom", req);
  EXPECT_EQ(d.code, -1);
  EXPECT_EQ(d.err.text(), "recursive hierarchy exceed threshold");
  CallContext canceled = ctx;
  canceled.canceled = std::make_shared<std::atomic<bool>>(true);
  CallResult t = caller->CallCtx(canceled, "cbsvc1", "boom", req);
  EXPECT_EQ(t.code, -1);
  EXPECT_EQ(t.err.text(), "timeout");

  Configure(*c, "cbsvc1", "boom", {WithErrorFallback(
      [](const CallContext&, const base::Status&, const std::string&, const std::string&,
         utils::Req&) { return CallResult{utils::Res(), 1, base::Status("fb bad")}; })});
  EXPECT_EQ(caller->CallWrapper("cbsvc1", "boom", req, 2s).err.text(),
            "fallback failed with 'fb bad'. run error was 'boom'");
  Configure(*c, "cbsvc1", "boom", {WithErrorFallback(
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
}

TEST(CircuitTest, OpensOnErrorsAndATrialAfterTheSleepWindowClosesIt) {
  peers::BraskPeer peer;
  peers::Answer boom;
  boom.code = 3;
  boom.error = "boom";
  peer.Script("op", boom);
  auto c = Make(peer.addr(), "cbsvc3");
  ASSERT_TRUE(c);
  base::FakeClock clock;
  c->circuit().SetClock(clock);
  Configure(*c, "cbsvc3", "op", {WithErrorFallback(Answering()), WithRequestVolumeThreshold(4),
                                       WithSleepWindow(5000), WithErrorPercentThreshold(50)});
  auto caller = NewCaller(c);
  auto breaker = c->circuit().getCircuitBreaker("cbsvc3_op");
  auto call = [&] {
    auto req = NewReq();
    CallResult r = caller->CallWrapper("cbsvc3", "op", req, 2s);
    breaker->Drain();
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
  breaker->Drain();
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
}

}  // namespace
}  // namespace brask::client
