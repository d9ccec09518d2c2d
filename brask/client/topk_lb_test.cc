// The top-K balancer: scores, windows, answers and the draw on injected time and randomness, and
// its probes through a real client.
#include "brask/client/topk_lb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "brask/client/errors.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // Unix ns

TEST(TopKScoreTest, ScoresFromVcpuLatencyAndErrors) {
  cellCalculator a(1000, 100);
  EXPECT_EQ(a.SyncAndCalc(kT0, 0, 20, 8), 78000);
  EXPECT_EQ(a.SyncAndCalc(kT0, 0, 20, 0), 78000);  // the last non-zero vCpu stays
  a.SyncAndCalc(kT0, 0, 20, 0);
  EXPECT_EQ(a.SyncAndCalc(kT0, 7, 20, 0), 58500);  // one error in four
  cellCalculator never(1000, 100);
  EXPECT_EQ(never.SyncAndCalc(kT0, 0, 20, 0), -2000);
  cellCalculator huge(1000, 100), low(1000, 100);
  EXPECT_EQ(huge.SyncAndCalc(kT0, 0, 0, std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(low.SyncAndCalc(kT0, 0, 0, std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min());
}

TEST(TopKScoreTest, AWindowWithoutSamplesForItsLengthStartsEmpty) {
  cellCalculator c(1000, 100);                 // slots of 1 µs, a window of 100 µs
  EXPECT_EQ(c.SyncAndCalc(kT0, 1, 50, 8), 0);  // every sample an error
  EXPECT_EQ(c.Calc(kT0 + 50'000), 0);          // still inside the window
  EXPECT_EQ(c.Calc(kT0 + 100'000), 80000);     // a whole window later: empty, vCpu kept
  EXPECT_EQ(c.SyncAndCalc(kT0 + 200'000, 0, 20, 0), 78000);
  // Slots of the same ring position a full turn later are not mixed up with old ones.
  cellCalculator d(1000, 2);  // 5 slots
  d.SyncAndCalc(kT0, 1, 10, 4);
  EXPECT_EQ(d.SyncAndCalc(kT0 + 5'000, 0, 10, 0), 39000);
}

TEST(TopKQueueTest, UnmeasuredFirstThenHighestAndZeroMeansAllLowestFirst) {
  Queue q;
  for (const char* a : {"a", "b", "c"}) q.store(a);
  q.update("a", 500);
  q.update("b", 900);
  q.update("c", 900);
  q.update("zz", 1);  // unknown: left out
  EXPECT_EQ(q.load(2), (V{"b", "c"}));
  EXPECT_EQ(q.load(9), (V{"b", "c", "a"}));
  q.store("d");  // new: score 0, first
  EXPECT_EQ(q.load(1), (V{"d"}));
  q.update("d", 100);
  EXPECT_EQ(q.load(0), (V{"d", "a", "b", "c"}));
  q.remove("a");
  q.remove("nope");
  EXPECT_EQ(q.load(0), (V{"d", "b", "c"}));
  q.store("b");  // an add event for a known address resets it
  EXPECT_EQ(q.get("b"), (std::pair<int64_t, bool>{0, true}));
  EXPECT_EQ(q.get("nope"), (std::pair<int64_t, bool>{0, false}));
}

struct Draws {
  std::vector<int> v;
  std::size_t i = 0;
  int operator()() { return v[i++ % v.size()]; }
};

std::unique_ptr<topKLB> Make(std::vector<int64_t> weights, std::shared_ptr<Draws> draws,
                             base::Clock& clock, int64_t threshold = 0) {
  conOption o;
  o.timePerSlice = 1000;
  o.winSize = 100;
  o.probabilityMatrix = std::move(weights);
  o.threshold = threshold;
  return topKLB::newTopKLB(o, std::make_shared<serviceDiscovery>(nullptr), clock,
                           [draws] { return (*draws)(); });
}

TEST(TopKLBTest, RouletteRanksAndSwap) {
  base::FakeClock clock;
  auto draws = std::make_shared<Draws>();
  auto lb = Make({80, 16, 4}, draws, clock);
  ASSERT_TRUE(lb);
  const std::pair<int, int> table[] = {{0, 0}, {80, 0}, {81, 1}, {96, 1}, {97, 2}, {99, 2}};
  for (auto [draw, rank] : table) {
    draws->v = {draw};
    EXPECT_EQ(lb->roulette(), rank) << draw;
  }
  auto short_lb = Make({50, 20}, draws, clock);
  draws->v = {71};
  EXPECT_EQ(short_lb->roulette(), -1);

  conOption none;
  none.timePerSlice = 1000;
  none.winSize = 100;
  EXPECT_EQ(topKLB::newTopKLB(none, std::make_shared<serviceDiscovery>(nullptr)), nullptr);
  none.probabilityMatrix = {80};
  none.winSize = 0;
  EXPECT_EQ(topKLB::newTopKLB(none, std::make_shared<serviceDiscovery>(nullptr)), nullptr);
}

TEST(TopKLBTest, FindRanksByScoreSwapsByTheDrawAndTakesAKnownPeer) {
  ASSERT_TRUE(ParseTestAddrs("topksvc@a;c;b").ok());  // ring from the head: a, b, c
  base::FakeClock clock;
  auto draws = std::make_shared<Draws>();
  auto lb = Make({80, 16, 4}, draws, clock, 60000);
  LBParams p;
  p.WithSvc("topksvc").WithNBest(2);
  draws->v = {0};
  ASSERT_TRUE(lb->Find(p).ok());            // subscribes: every address unmeasured
  lb->updateData("topksvc", "a", 0, 0, 5);  // 50000
  lb->updateData("topksvc", "b", 0, 0, 9);  // 90000
  lb->updateData("topksvc", "c", 0, 0, 9);  // 90000
  EXPECT_EQ(lb->Find(p)->candidates, (V{"b", "c"}));
  draws->v = {90};  // rank 1
  EXPECT_EQ(lb->Find(p)->candidates, (V{"c", "b"}));
  draws->v = {97};  // rank 2, beyond the two answered: the order stays
  EXPECT_EQ(lb->Find(p)->candidates, (V{"b", "c"}));
  draws->v = {0};
  EXPECT_EQ(lb->Find(LBParams(p).WithNBest(0))->candidates, (V{"a", "b", "c"}));
  // The peer shortcut: a known peer below the threshold is the only address.
  auto peer = lb->Find(LBParams(p).WithPeerIp("a"));
  EXPECT_EQ(peer->candidates, (V{"a"}));
  EXPECT_EQ(lb->Find(LBParams(p).WithPeerIp("b"))->candidates, (V{"b", "c"}));    // above it
  EXPECT_EQ(lb->Find(LBParams(p).WithPeerIp("x:1"))->candidates, (V{"b", "c"}));  // unknown
  lb->updateAddr("topksvc", "INSTANCEREMOVE", {"b"});
  EXPECT_EQ(lb->Find(p)->candidates, (V{"c", "a"}));
  EXPECT_EQ(lb->getData("topksvc", "b"), (std::pair<int64_t, bool>{0, false}));
}

TEST(TopKLBTest, AFailedProviderRanksBelowEveryMeasuredOneUntilItAnswers) {
  ASSERT_TRUE(ParseTestAddrs("deadsvc@a;c;b;d").ok());  // ring from the head: a, d, b, c
  base::FakeClock clock;
  auto draws = std::make_shared<Draws>();
  auto lb = Make({80, 16, 0, 4}, draws, clock, 60000);  // draws 97 to 99 give rank 3
  LBParams p;
  p.WithSvc("deadsvc").WithNBest(3);
  draws->v = {0};
  ASSERT_TRUE(lb->Find(p).ok());                // subscribes: every address not yet measured
  lb->updateData("deadsvc", "a", 0, 0, 8);      // 80000
  lb->updateData("deadsvc", "b", 0, 0, 2);      // 20000
  lb->updateData("deadsvc", "c", 0, 0, 8);      // 80000
  lb->updateData("deadsvc", "c", 10222, 0, 0);  // its probe failed: (800) x 0.5, and failed
  // Not yet measured first, then the measured ones by score; the failed one last, although
  // its score (40000) is above b's.
  EXPECT_EQ(lb->Find(p)->candidates, (V{"d", "a", "b"}));
  EXPECT_EQ(lb->Find(LBParams(p).WithNBest(4))->candidates, (V{"d", "a", "b", "c"}));
  // A measurement of exactly 0 is a measurement: d now ranks by its score.
  lb->updateData("deadsvc", "d", 0, 0, 0);  // 0
  EXPECT_EQ(lb->Find(LBParams(p).WithNBest(4))->candidates, (V{"a", "b", "d", "c"}));
  // More failures: still last, and a draw of its rank does not bring it to the front.
  lb->updateData("deadsvc", "c", 10222, 0, 0);
  draws->v = {99};  // rank 3: c
  EXPECT_EQ(lb->Find(LBParams(p).WithNBest(4))->candidates, (V{"a", "b", "d", "c"}));
  draws->v = {90};  // rank 1: b, which may be promoted
  EXPECT_EQ(lb->Find(LBParams(p).WithNBest(4))->candidates, (V{"b", "a", "d", "c"}));
  // It answers again: measured with success, ranked by its score once more.
  clock.Advance(std::chrono::minutes(10));  // its failures leave the window
  lb->updateData("deadsvc", "c", 0, 0, 9);
  draws->v = {0};
  EXPECT_EQ(lb->Find(p)->candidates, (V{"c", "a", "b"}));
}

TEST(TopKLBTest, ProbesSteerCallsToTheLargerSpareCpu) {
  peers::BraskPeer big, small;
  peers::Answer b8, b1;
  b8.params = {{"vcpu", "8"}};
  b1.params = {{"vcpu", "1"}};
  big.Script("ping", b8);
  small.Script("ping", b1);
  const std::string path = test::CaseTempDir("topk_test") + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\nlb-mode = 4\n"
                      << "ping = 20\nconn-timeout = 5000\ntaddrs = \"probesvc@" << small.addr()
                      << ";" << big.addr() << "\"\n";
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto caller = NewCaller(*c);
  auto req = NewReq();
  ASSERT_TRUE(caller->Call("probesvc", "hello", req, 5s).err.ok());  // subscribes the service
  auto pings = [](const peers::BraskPeer& p) {
    int k = 0;
    for (const auto& l : p.Calls()) k += l.find("\"op\":\"ping\"") != std::string::npos;
    return k;
  };
  ASSERT_TRUE(base::Eventually([&] { return pings(big) >= 2 && pings(small) >= 2; }, 20s));
  const std::size_t before = big.CallCount() + small.CallCount();
  for (int i = 0; i < 5; ++i) {
    CallResult r = caller->Call("probesvc", "hello", req, 5s);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.res.GetPeerIp().first, big.addr()) << i;
  }
  EXPECT_GE(big.CallCount() + small.CallCount(), before + 5);
  DestroyClient(**c);  // ends the probes
}

// A client of mode 4 on a fake clock: its probes run as the clock moves.
TEST(TopKLBTest, ProbesEveryPingOfTheInjectedClockAndTheirResultsAreScored) {
  peers::BraskPeer big, small;
  peers::Answer b8, b1;
  b8.params = {{"vcpu", "8"}};
  b1.params = {{"vcpu", "1"}};
  big.Script("ping", b8);
  small.Script("ping", b1);
  const std::string path = test::CaseTempDir("topk_fake_test") + "/cli.toml";
  // Slots of 1 s and windows of 100 s, so that the samples of two rounds a minute apart count
  // together.
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\nlb-mode = 4\n"
                      << "ping = 60000\ntime-per-slice = 1000000000\nconn-timeout = 5000\n"
                      << "taddrs = \"fakeprobe@" << small.addr() << ";" << big.addr()
                      << ",vtext@a:1;b:2;c:3;d:4;e:5\"\n";
  base::FakeClock clock;  // outlives the client
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)}, clock);
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto* lb = dynamic_cast<topKLB*>(&(*c)->lb().lbi());
  ASSERT_NE(lb, nullptr);
  ASSERT_TRUE(lb->Find(LBParams().WithSvc("fakeprobe").WithNBest(1)).ok());  // looked up
  auto pings = [](const peers::BraskPeer& p) {
    int k = 0;
    for (const auto& l : p.Calls()) k += l.find("\"op\":\"ping\"") != std::string::npos;
    return k;
  };
  auto score = [&](const peers::BraskPeer& p) { return lb->getData("fakeprobe", p.addr()).first; };
  auto caller = NewCaller(*c);
  for (auto* p : {&big, &small}) {  // connections made before the probes time them
    auto req = NewReq();
    ASSERT_TRUE(caller->CallWithAddr("", "hello", p->addr(), req, 5s).err.ok());
  }

  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(1); }, 20s));
  clock.Advance(60s);
  ASSERT_TRUE(base::Eventually([&] { return score(big) != 0 && score(small) != 0; }, 20s));
  EXPECT_EQ(pings(big), 1);
  EXPECT_EQ(pings(small), 1);
  // 100 x (100 x vCpu - ms)
  EXPECT_GT(score(big), 0);
  EXPECT_LE(score(big), 80000);
  EXPECT_GT(score(small), 0);
  EXPECT_LE(score(small), 10000);

  // A failed ping is an error sample whose duration counts; the last vCpu stays.
  peers::Answer down;
  down.code = 3;
  down.error = "down";
  down.stall = 30ms;
  small.Script("ping", down);
  const int64_t first = score(small);
  const int64_t d1 = 100 - first / 100;  // the first ping's milliseconds
  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(1); }, 20s));
  clock.Advance(60s);
  ASSERT_TRUE(base::Eventually([&] { return score(small) != first; }, 20s));
  // (100 - (d1 + d2) / 2) x 100 x one healthy sample in two, with d2 of 30 ms or more.
  EXPECT_LE(score(small), 4250 - 25 * d1);
  EXPECT_EQ(pings(small), 2);
  EXPECT_EQ(lb->Find(LBParams().WithSvc("fakeprobe").WithNBest(1))->candidates, (V{big.addr()}));

  // What the client makes of an answer's "vcpu" text (20 ms, no error).
  ASSERT_TRUE(lb->Find(LBParams().WithSvc("vtext").WithNBest(1)).ok());
  const std::pair<const char*, int64_t> texts[] = {
      {"abc", -2000},
      {"12x", -2000},
      {"", -2000},
      {"100000000000000000", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  const char* addrs[] = {"a:1", "b:2", "c:3", "d:4", "e:5"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i].first);
    (*c)->updateLb("vtext", addrs[i], texts[i].first, 0, false, 20'000'000);
    EXPECT_EQ(lb->getData("vtext", addrs[i]).first, texts[i].second);
  }

  DestroyClient(**c);        // ends the probes
  EXPECT_EQ(pings(big), 2);  // one a round, rounds only as the clock moves
}

}  // namespace
}  // namespace brask::client
