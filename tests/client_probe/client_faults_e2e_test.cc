// The framework client under peer faults: the shared brask_testsvc processes (fixture
// client_svcs) are the healthy providers, brask_peer processes started here are the ones killed,
// stopped and restarted, and in-process peers stand in for a remote balancer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "base/eventually.h"
#include "brask/client/backoff.h"
#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/client/errors.h"
#include "brask/client/topk_lb.h"
#include "brask/client/test_peer.h"
#include "test/support/child_process.h"
#include "test/support/peak_rss.h"
#include "test/support/temp_dir.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A fresh folder of the running case, which goes as the case ends.
std::string TempDir() { return test::CaseTempDir("faults"); }

// A brask_peer process on a port of its own, answering as its script says (every operation
// without a script is echoed with "PeerAddr" = its address). Kill, Signal and Restart (on the
// same port) are the faults.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& script = "{}", std::string host = "127.0.0.1")
      : dir_(TempDir()), host_(std::move(host)) {
    std::ofstream(dir_ + "/script.json") << script;
    Start(0);
  }
  ~PeerProcess() {
    if (proc_) proc_->Kill();
  }
  bool ok() const { return port_ > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void Kill() { proc_->Kill(); }
  void Signal(int sig) { proc_->Signal(sig); }
  // Stops the process and waits until every thread of it is stopped.
  bool Stop() {
    proc_->Signal(SIGSTOP);
    const std::string tasks = "/proc/" + std::to_string(proc_->pid()) + "/task";
    return base::Eventually(
        [&] {
          std::error_code ec;
          for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            const std::string stat = test::ReadFile(t.path().string() + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
              return false;
          }
          return !ec;
        },
        20s);
  }
  void Restart() {
    proc_->Kill();
    Start(port_);
  }

 private:
  void Start(int port) {
    test::ChildProcess::Options o;
    o.argv = {BRASK_PEER_BIN,       "-host", host_, "-port", std::to_string(port), "-script",
              dir_ + "/script.json"};
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    proc_ = std::make_unique<test::ChildProcess>(o);
    std::string out;
    // A restart may find the port still held for a moment: it is tried again.
    const bool up = base::Eventually(
        [&] {
          out = test::ReadFile(dir_ + "/out.txt");
          if (out.find("port:") != std::string::npos) return true;
          if (proc_->Ended()) proc_ = std::make_unique<test::ChildProcess>(o);
          return false;
        },
        20s);
    port_ = up ? std::atoi(out.c_str() + out.find("port:") + 5) : 0;
  }
  const std::string dir_;
  const std::string host_;
  std::unique_ptr<test::ChildProcess> proc_;
  int port_ = 0;
};

std::shared_ptr<Client> MakeClient(const std::string& dir, const std::string& section,
                                   const std::string& level = "warn") {
  const std::string path = dir + "/cli.toml";
  // The client's own address is not the providers' host: no address is preferred as local.
  std::ofstream(path) << "[log]\nlevel = \"" << level << "\"\nasync = 0\nfile = \"" << dir
                      << "/cli.log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\n"
                      << section;
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)});
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? *c : nullptr;
}

struct Outcome {
  int answered = 0, failed = 0;
  std::chrono::milliseconds longest{0};
  std::set<std::string> peers;
};

// n serial calls with the time-out tm; the longest one and who answered.
Outcome Calls(Caller& caller, const std::string& svc, int n, std::chrono::milliseconds tm) {
  Outcome o;
  for (int i = 0; i < n; ++i) {
    auto req = NewReq();
    const auto start = SteadyClock::now();
    CallResult r = caller.Call(svc, "hello", req, tm);
    o.longest =
        std::max(o.longest,
                 std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));
    if (r.err.ok() && r.code == 0) {
      ++o.answered;
      o.peers.insert(r.res.GetPeerIp().first);
    } else {
      ++o.failed;
    }
  }
  return o;
}

// A balancing mode, for the tests that run in several.
struct ModeCase {
  const char* name;
  int mode;
};

// A client in the mode for the service svc over the first two fixture providers and `third`.
std::shared_ptr<Client> ThreeProviders(int mode, const std::string& svc,
                                       const std::vector<std::string>& svcs,
                                       const std::string& third, const std::string& more = "") {
  return MakeClient(TempDir(), "lb-mode = " + std::to_string(mode) + "\n" + more + "taddrs = \"" +
                                   svc + "@" + svcs[0] + ";" + svcs[1] + ";" + third + "\"\n");
}

// The call's own bound, with room for a loaded machine; a call that dialled a dead address once
// per attempt took four dial time-outs (4 s) here.
constexpr auto kBound = 2500ms;

TEST(ClientFaultsTest, AKilledProviderIsSetAsideWithinTheCallsTimeOut) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  for (const ModeCase& k : {ModeCase{"round robin", 0}, ModeCase{"consistent hash", 3}}) {
    SCOPED_TRACE(k.name);
    PeerProcess dead;
    ASSERT_TRUE(dead.ok());
    const std::string svc = "killsvc" + std::to_string(k.mode);
    auto c = ThreeProviders(k.mode, svc, svcs, dead.addr());
    ASSERT_TRUE(c);
    auto caller = NewCaller(c);
    // Round robin retries once; the key's calls are not retried: the first after the kill
    // fails, later ones are set aside.
    if (k.mode == 0) caller->WithRetry(1);
    if (k.mode == 3) {  // a key whose member is the provider that dies
      std::string key;
      for (int i = 1; i < 1000 && key.empty(); ++i) {
        auto a = caller->GetHashAddr("k" + std::to_string(i), svc);
        if (a.ok() && *a == dead.addr()) key = "k" + std::to_string(i);
      }
      ASSERT_FALSE(key.empty());
      caller->WithHashKey(key);
    }
    Outcome warm = Calls(*caller, svc, 6, 1000ms);
    ASSERT_EQ(warm.failed, 0);
    ASSERT_TRUE(warm.peers.count(dead.addr()));

    dead.Kill();
    Outcome during = Calls(*caller, svc, 40, 1000ms);
    std::printf("killed provider (%s): %d of 40 answered, longest call %lld ms\n", k.name,
                during.answered, static_cast<long long>(during.longest.count()));
    EXPECT_LE(during.longest, kBound);
    // Only the first call after the kill may fail: the dead one's back-off ends with a trial of
    // the client's own, not with a call.
    EXPECT_GE(during.answered, 39);
    EXPECT_FALSE(during.peers.count(dead.addr()));
    if (k.mode == 3) {
      EXPECT_EQ(during.peers.size(), 1u);  // the key's next member of the ring
    }

    // Back: once a trial finds it up it takes calls again.
    dead.Restart();
    ASSERT_TRUE(dead.ok());
    EXPECT_TRUE(base::Eventually(
        [&] { return Calls(*caller, svc, 1, 1000ms).peers.count(dead.addr()); }, 30s));
    if (k.mode == 3) {
      EXPECT_EQ(Calls(*caller, svc, 5, 1000ms).peers, std::set<std::string>{dead.addr()});
    }
    DestroyClient(*c);
  }
}

TEST(ClientFaultsTest, AStoppedProviderCostsACallNoMoreThanItsTimeOut) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  PeerProcess stopped;
  ASSERT_TRUE(stopped.ok());
  const std::string dir = TempDir();
  auto c = MakeClient(
      dir, "taddrs = \"stopsvc@" + svcs[0] + ";" + svcs[1] + ";" + stopped.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithRetry(1);
  ASSERT_EQ(Calls(*caller, "stopsvc", 6, 1000ms).failed, 0);
  ASSERT_TRUE(stopped.Stop());  // connections stay up, nothing answers
  Outcome during = Calls(*caller, "stopsvc", 20, 500ms);
  std::printf("stopped provider: %d of 20 answered, longest call %lld ms\n", during.answered,
              static_cast<long long>(during.longest.count()));
  stopped.Signal(SIGCONT);
  EXPECT_LE(during.longest, kBound);
  EXPECT_GE(during.answered, 16);
  EXPECT_FALSE(during.peers.count(stopped.addr()));
  EXPECT_TRUE(base::Eventually(
      [&] { return Calls(*caller, "stopsvc", 1, 1000ms).peers.count(stopped.addr()); }, 30s));
  DestroyClient(*c);
}

// The memory the process holds, in MB (a figure only: the sanitizers' own use varies).
double RssMb() { return static_cast<double>(std::max(0L, test::RssKb())) / 1024.0; }

// A port nothing listens on: bound, then closed.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ClientFaultsTest, RemoteBalancerAnswersCostBoundedMemoryAndLog) {
  peers::BraskPeer lb;
  ASSERT_TRUE(lb.ok());
  const std::string dir = TempDir();
  // Info level: every line of a lookup is written.
  // Time enough for a 4 MB answer on a loaded machine.
  auto c = MakeClient(dir,
                      "lb-mode = 2\nlb-timeout = 20000\nconn-timeout = 20\nconn-retry = 0\n"
                      "taddrs = \"rlb@" +
                          lb.addr() + "\"\n",
                      "info");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithLBParams("rlb", "cat", {});
  const std::string log = dir + "/cli.log";

  // One item of 4 MB: not an address, refused before any dial, a failed lookup.
  peers::Answer huge;
  huge.data = {std::string(4'000'000, 'x')};
  lb.Script("getServer", huge);
  // The balancer's own connection first: its dial has the short dial time-out too.
  ASSERT_TRUE(base::Eventually(
      [&] {
        auto req = NewReq();
        return caller->Call("prov", "hello", req, 20s).code == INVAILDLB;
      },
      20s));
  const double rss0 = RssMb();
  const auto log0 = std::filesystem::file_size(log);
  for (int i = 0; i < 40; ++i) {
    auto req = NewReq();
    CallResult r = caller->Call("prov", "hello", req, 20s);
    ASSERT_EQ(r.code, INVAILDLB) << r.err.text();
  }
  const auto grown = std::filesystem::file_size(log) - log0;
  std::printf("4 MB answer items: log %.1f KB per call, RSS %.0f MB -> %.0f MB\n",
              static_cast<double>(grown) / 40 / 1024, rss0, RssMb());
  EXPECT_LE(grown, 40u * 8192u);
  EXPECT_EQ(TEST_Peer::Entries(c->lb().TEST_Pool()), 1u);  // the balancer's own connection only

  // Each answer a fresh closed port: nothing is kept of them.
  const int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    peers::Answer one;
    one.data = {"127.0.0.1:" + std::to_string(ClosedPort())};
    lb.Script("getServer", one);
    auto req = NewReq();
    CallResult r = caller->Call("prov", "hello", req, 1s);
    ASSERT_FALSE(r.err.ok());
  }
  EXPECT_TRUE(base::Eventually([&] { return TEST_Peer::Entries(c->lb().TEST_Pool()) == 1; }, 10s))
      << TEST_Peer::Entries(c->lb().TEST_Pool());
  EXPECT_LE(TEST_Peer::Size(c->lb().backoff()), addrBackoff::kMax);
  std::printf("%d fresh closed ports: pool entries %zu, RSS %.0f MB\n", kCalls,
              TEST_Peer::Entries(c->lb().TEST_Pool()), RssMb());
  DestroyClient(*c);
}

TEST(ClientFaultsTest, TopKSendsNoCallToAKilledProvider) {
  const std::string script = R"({"ping": {"params": {"vcpu": "8"}}})";
  // The provider killed below has the most spare CPU: while it answers it ranks first.
  PeerProcess a(script), b(script), d(R"({"ping": {"params": {"vcpu": "64"}}})");
  ASSERT_TRUE(a.ok() && b.ok() && d.ok());
  const std::string dir = TempDir();
  auto c = MakeClient(dir, "lb-mode = 4\nping = 100\nconn-timeout = 300\ntaddrs = \"topsvc@" +
                               a.addr() + ";" + b.addr() + ";" + d.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  Outcome warm = Calls(*caller, "topsvc", 3, 1000ms);
  ASSERT_EQ(warm.failed, 0);
  auto* topk = dynamic_cast<topKLB*>(&c->lb().lbi());
  ASSERT_NE(topk, nullptr);
  // The default windows (100 us) hold one sample each: an address's score is its latest
  // measurement's, 0 when that failed and above 0 when it answered (in under 800 ms). A failed
  // address ranks last, below the measured ones, where an unmeasured one would come first (the
  // candidates past the first are in rank order, not drawn).
  auto score = [&] { return topk->getData("topsvc", d.addr()).first; };
  auto ranked = [&](std::size_t at) {
    auto r = topk->Find(LBParams().WithSvc("topsvc").WithNBest(1).WithWant(3));
    return r.ok() && r->candidates.size() == 3 && r->candidates[at] == d.addr();
  };
  ASSERT_TRUE(base::Eventually([&] { return score() > 0 && ranked(0); }, 20s));
  d.Kill();
  // After its first failed probe no call goes to it (with no retry, one would fail).
  ASSERT_TRUE(base::Eventually([&] { return score() == 0 && ranked(2); }, 20s));
  Outcome during = Calls(*caller, "topsvc", 30, 1000ms);
  std::printf("top-K with a killed provider: %d of 30 answered\n", during.answered);
  EXPECT_EQ(during.answered, 30);
  EXPECT_FALSE(during.peers.count(d.addr()));
  // Until it answers again.
  d.Restart();
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(base::Eventually([&] { return score() > 0 && ranked(0); }, 20s));
  DestroyClient(*c);
}

// Calls until the client's trials of set-aside addresses have ended `trials` more times (so the
// outage spans that many back-off ends), at least n calls; bounded by 60 s.
Outcome CallsOverTrials(Client& c, Caller& caller, const std::string& svc, int n, int trials,
                        std::map<std::string, int>* per_peer = nullptr) {
  Outcome o;
  const uint64_t until = TEST_Peer::TrialsEnded(c.lb().backoff()) + trials;
  const auto bound = SteadyClock::now() + 60s;
  for (int i = 0;
       (i < n || TEST_Peer::TrialsEnded(c.lb().backoff()) < until) && SteadyClock::now() < bound;
       ++i) {
    auto req = NewReq();
    CallResult r = caller.Call(svc, "hello", req, 1000ms);
    if (r.err.ok() && r.code == 0) {
      ++o.answered;
      o.peers.insert(r.res.GetPeerIp().first);
      if (per_peer) ++(*per_peer)[r.res.GetPeerIp().first];
    } else {
      ++o.failed;
    }
  }
  return o;
}

// How long after its restart a provider answers calls again (the figure is printed).
std::chrono::milliseconds BackAfterRestart(PeerProcess& p, Caller& caller, const std::string& svc) {
  const auto start = SteadyClock::now();
  p.Restart();
  EXPECT_TRUE(p.ok());
  const bool back = base::Eventually(
      [&] { return Calls(caller, svc, 1, 1000ms).peers.count(p.addr()) > 0; }, 30s);
  EXPECT_TRUE(back);
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// A key whose calls the given provider answers ("k1", "k2", ...), found by calling.
std::string KeyOf(Caller& caller, const std::string& svc, const std::string& addr) {
  for (int i = 1; i <= 60; ++i) {
    const std::string key = "k" + std::to_string(i);
    caller.WithHashKey(key);
    if (Calls(caller, svc, 1, 1000ms).peers.count(addr)) return key;
  }
  return "";
}

TEST(ClientFaultsTest, AKeyReturnsToItsRestartedMember) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  for (const ModeCase& k : {ModeCase{"consistent hash", 3}, ModeCase{"hash", 1}}) {
    SCOPED_TRACE(k.name);
    PeerProcess member;
    ASSERT_TRUE(member.ok());
    const std::string svc = "keysvc" + std::to_string(k.mode);
    auto c = ThreeProviders(k.mode, svc, svcs, member.addr(), "conn-retry = 1\n");
    ASSERT_TRUE(c);
    auto caller = NewCaller(c);
    caller->WithRetry(1);
    const std::string key = KeyOf(*caller, svc, member.addr());
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(Calls(*caller, svc, 5, 1000ms).peers, std::set<std::string>{member.addr()});

    member.Kill();
    // The first call after the kill is answered by its retry, which looks up with a copy of the
    // key moved on; the key stays the caller's, and every later call goes to its next member.
    Outcome first = Calls(*caller, svc, 1, 1000ms);
    EXPECT_EQ(first.failed, 0);
    EXPECT_EQ(caller->GetHashKey(), key);
    Outcome during = CallsOverTrials(*c, *caller, svc, 20, 3);
    EXPECT_EQ(during.failed, 0);
    EXPECT_EQ(during.peers.size(), 1u);
    EXPECT_FALSE(during.peers.count(member.addr()));
    EXPECT_EQ(caller->GetHashKey(), key);

    const auto back = BackAfterRestart(member, *caller, svc);
    std::printf("%s, retry 1: key %s back at its restarted member after %lld ms\n", k.name,
                key.c_str(), static_cast<long long>(back.count()));
    EXPECT_EQ(Calls(*caller, svc, 5, 1000ms).peers, std::set<std::string>{member.addr()});
    DestroyClient(*c);
  }
}

TEST(ClientFaultsTest, ARestartedProviderIsBackWithoutSpendingCalls) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  for (const ModeCase& k : {ModeCase{"round robin", 0}, ModeCase{"consistent hash", 3}}) {
    SCOPED_TRACE(k.name);
    PeerProcess dead;
    ASSERT_TRUE(dead.ok());
    const std::string svc = "backsvc" + std::to_string(k.mode);
    // Two attempts per lookup: the balancer names fewer candidates than the ring holds.
    auto c = ThreeProviders(k.mode, svc, svcs, dead.addr(), "conn-retry = 1\n");
    ASSERT_TRUE(c);
    auto caller = NewCaller(c);  // retry 0: a call that reaches the dead one fails
    if (k.mode == 3) {
      const std::string key = KeyOf(*caller, svc, dead.addr());
      ASSERT_FALSE(key.empty());
    }
    ASSERT_EQ(Calls(*caller, svc, 6, 1000ms).failed, 0);

    dead.Kill();
    std::map<std::string, int> per_peer;
    Outcome during = CallsOverTrials(*c, *caller, svc, 150, 3, &per_peer);
    std::printf("%s, retry 0: %d failed of %d calls over %lld trials\n", k.name, during.failed,
                during.failed + during.answered,
                static_cast<long long>(TEST_Peer::TrialsEnded(c->lb().backoff())));
    EXPECT_LE(during.failed, 1);  // the call that met the kill
    EXPECT_FALSE(during.peers.count(dead.addr()));
    if (k.mode == 0) {
      // The dead one's turns are shared by the others: each gets 0.7 to 1.3 of an even share.
      const double even = during.answered / 2.0;
      for (const auto& a : {svcs[0], svcs[1]}) {
        SCOPED_TRACE(a);
        EXPECT_GE(per_peer[a], 0.7 * even);
        EXPECT_LE(per_peer[a], 1.3 * even);
      }
      std::printf("round robin spread: %d and %d\n", per_peer[svcs[0]], per_peer[svcs[1]]);
    }

    const auto back = BackAfterRestart(dead, *caller, svc);
    std::printf("%s, retry 0: restarted provider answering after %lld ms\n", k.name,
                static_cast<long long>(back.count()));
    DestroyClient(*c);
  }
}

TEST(ClientFaultsTest, ASlowOrRefusingAnswerKeepsItsProvider) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  PeerProcess odd(R"({"slow": {"stall_ms": 1500}, "bad": {"code": 10001, "error": "refused"}})");
  ASSERT_TRUE(odd.ok());
  auto c = ThreeProviders(0, "oddsvc", svcs, odd.addr());
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  ASSERT_EQ(Calls(*caller, "oddsvc", 6, 1000ms).failed, 0);
  struct Case {
    const char* op;
    std::chrono::milliseconds tm;
  };
  for (const Case& k : {Case{"slow", 200ms}, Case{"bad", 1000ms}}) {
    SCOPED_TRACE(k.op);
    // Each provider in turn gets the op once: the odd one answers late or with an error code.
    int odd_failed = 0;
    for (int i = 0; i < 3; ++i) {
      auto req = NewReq();
      CallResult r = caller->Call("oddsvc", k.op, req, k.tm);
      if (!r.err.ok() && !c->lb().backoff().SetAside(odd.addr())) ++odd_failed;
    }
    EXPECT_EQ(odd_failed, 1);
    // It keeps its share of every other op.
    std::map<std::string, int> per_peer;
    for (int i = 0; i < 30; ++i) {
      auto req = NewReq();
      CallResult r = caller->Call("oddsvc", "hello", req, 1000ms);
      ASSERT_TRUE(r.err.ok()) << r.err.text();
      ++per_peer[r.res.GetPeerIp().first];
    }
    EXPECT_GE(per_peer[odd.addr()], 7);
    EXPECT_LE(per_peer[odd.addr()], 13);
  }
  DestroyClient(*c);
}

// Descriptors the process holds.
std::size_t OpenFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The process's descriptor limit lowered for a case, and put back.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit rl = old_;
    rl.rlim_cur = std::min(soft, old_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
  ~FdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// A remote balancer naming a new address every few calls (the one provider under ever other
// loopback addresses): remote-named addresses get one connection each, at most half the pool's
// bound of them, and the pool holds at most its bound (three eighths of a low descriptor limit
// of 256), so the descriptors stay bounded and every call is answered.
TEST(ClientFaultsTest, ABalancerNamingEverNewAddressesCostsBoundedDescriptors) {
  PeerProcess provider("{}", "0.0.0.0");
  ASSERT_TRUE(provider.ok());
  peers::BraskPeer lb;
  ASSERT_TRUE(lb.ok());
  const FdLimit limit(256);
  ASSERT_TRUE(limit.ok());
  auto c =
      MakeClient(TempDir(), "lb-mode = 2\nconn-timeout = 5000\nconn-retry = 0\ntaddrs = \"clb@" +
                                lb.addr() + "\"\n");
  ASSERT_TRUE(c);
  const auto bound = static_cast<std::size_t>(TEST_Peer::Bound(c->lb().TEST_Pool()));
  EXPECT_EQ(bound, 256u * 3u / 8u);
  auto caller = NewCaller(c);
  caller->WithLBParams("clb", "cat", {});
  const std::size_t fds0 = OpenFds();
  std::size_t most = 0, entries = 0;
  int failed = 0;
  for (int k = 0; k < 120; ++k) {
    peers::Answer one;
    one.data = {"127.0.1." + std::to_string(k + 1) + ":" + std::to_string(provider.port())};
    lb.Script("getServer", one);
    for (int i = 0; i < 3; ++i) {
      auto req = NewReq();
      CallResult r = caller->Call("churn", "hello", req, 5s);
      if (!r.err.ok() || r.code != 0) {
        if (failed++ < 3) ADD_FAILURE() << k << ": " << r.code << " " << r.err.text();
      }
    }
    most = std::max(most, OpenFds());
    entries = std::max(entries, TEST_Peer::Entries(c->lb().TEST_Pool()));
  }
  std::printf("address churn: %zu descriptors before, %zu at most, %zu pool entries at most\n",
              fds0, most, entries);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(entries, bound / 2 + 1);  // and the balancer's own
  // 120 addresses of conn-pool-size connections each would be hundreds more.
  EXPECT_LE(most, fds0 + bound + 32);
  DestroyClient(*c);
}

// A dial to a closed port fails at once, so the lookup's next attempt runs within the call's
// time even with a dial time-out of a minute: every call is answered.
TEST(ClientFaultsTest, ARefusedDialLeavesTheNextAttemptItsTime) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 1u);
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  auto c = MakeClient(TempDir(), "conn-timeout = 60000\nconn-retry = 1\ntaddrs = \"refsvc@" +
                                     closed + ";" + svcs[0] + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  Outcome o = Calls(*caller, "refsvc", 10, 20s);
  EXPECT_EQ(o.failed, 0);
  EXPECT_EQ(o.peers, std::set<std::string>{svcs[0]});
  DestroyClient(*c);
}

// Every provider down, callers back to back: the calls fail at once (every address waits for
// its back-off), and the log gets a few lines per second, not one or two per call; a later line
// counts those left out since.
TEST(ClientFaultsTest, AnOutageOfEveryProviderWritesAFewLines) {
  const std::string dir = TempDir();
  std::string list;
  for (int i = 0; i < 3; ++i)
    list += (i ? ";" : "") + ("127.0.0.1:" + std::to_string(ClosedPort()));
  auto c = MakeClient(dir, "taddrs = \"outsvc@" + list + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  auto lines = [&] {
    std::ifstream in(dir + "/cli.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto counted = [&] {
    for (const auto& l : lines())
      if (l.find("\"leftOut\":") != std::string::npos &&
          l.find("\"leftOut\":0") == std::string::npos)
        return true;
    return false;
  };
  long calls = 0, failed = 0;
  auto call = [&] {
    auto req = NewReq();
    CallResult r = caller->Call("outsvc", "hello", req, 1s);
    ++calls;
    if (!r.err.ok()) ++failed;
  };
  while (calls < 5000) call();
  EXPECT_TRUE(base::Eventually(
      [&] {
        for (int i = 0; i < 100; ++i) call();
        return counted();
      },
      20s));
  EXPECT_EQ(failed, calls);
  const auto written = lines();
  ASSERT_FALSE(written.empty());
  EXPECT_LT(written.size(), static_cast<std::size_t>(calls / 20)) << written.size() << " lines";
  bool outage = false;
  for (const auto& l : written)
    outage = outage || l.find("every address failed lately") != std::string::npos;
  EXPECT_TRUE(outage) << written.front();
  DestroyClient(*c);
}

// Round robin with two attempts over two closed ports and a live provider: once both closed
// ones failed, a lookup whose two candidates are those two (set aside, dialled in their
// period already) gets the live one instead of failing at once. Only the first call, which met
// both, fails.
TEST(ClientFaultsTest, CandidatesAllSetAsideGiveTheirTurnToAnotherAddress) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 1u);
  const std::string a = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string b = "127.0.0.1:" + std::to_string(ClosedPort());
  auto c = MakeClient(
      TempDir(), "conn-retry = 1\ntaddrs = \"twoclosed@" + a + ";" + b + ";" + svcs[0] + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  Outcome o = Calls(*caller, "twoclosed", 30, 2000ms);
  EXPECT_LE(o.failed, 1);
  EXPECT_EQ(o.peers, std::set<std::string>{svcs[0]});
  DestroyClient(*c);
}

// Calls of the operation at the peer so far (its pings and other operations apart).
std::size_t OpCalls(const peers::BraskPeer& p, const std::string& op, const std::string& key = "") {
  std::size_t n = 0;
  for (const auto& line : p.Calls())
    if (line.find("\"op\":\"" + op + "\"") != std::string::npos &&
        (key.empty() || line.find("\"" + key + "\"") != std::string::npos))
      ++n;
  return n;
}

// A counting operation ("write") at three in-process providers, retry 0: every call the callers
// make reaches one provider once, and none other. Round robin with one provider slow on "write"
// (its pings and other operations answered at once): three misses in a row set it aside for
// "write", and from then on it gets only a caller's own call of "write", one at the end of each
// wait. It keeps its share of "hello", and it is back once it answers in time.
// Consistent hashing: a key's calls go to its member only, the slow one included. "write" slow
// everywhere: no provider is taken for slow, and still nothing is sent twice.
TEST(ClientFaultsTest, NoCallIsExecutedTwiceWhenAProviderOrAnOperationIsSlow) {
  struct Case {
    const char* name;
    int mode;
    bool all_slow;
  };
  for (const Case& k : {Case{"round robin", 0, false}, Case{"consistent hash", 3, false},
                        Case{"slow everywhere", 0, true}}) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<peers::BraskPeer>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<peers::BraskPeer>());
      ASSERT_TRUE(peers.back()->ok());
    }
    peers::Answer stall;
    stall.stall = 1000ms;
    for (int i = k.all_slow ? 0 : 2; i < 3; ++i)
      peers[static_cast<std::size_t>(i)]->Script("write", stall);
    peers::BraskPeer& slow = *peers[2];
    const std::string svc =
        std::string("countsvc") + std::to_string(k.mode) + (k.all_slow ? "a" : "");
    auto c = MakeClient(TempDir(), "lb-mode = " + std::to_string(k.mode) + "\ntaddrs = \"" + svc +
                                       "@" + peers[0]->addr() + ";" + peers[1]->addr() + ";" +
                                       slow.addr() + "\"\n");
    ASSERT_TRUE(c);
    std::vector<std::shared_ptr<Caller>> callers;  // one per key in consistent hashing
    std::map<std::string, std::string> owner;      // key -> its member
    for (int i = 0; i < (k.mode == 3 ? 12 : 1); ++i) {
      callers.push_back(NewCaller(c));
      if (k.mode != 3) continue;
      const std::string key = "key" + std::to_string(i);
      callers.back()->WithHashKey(key);
      auto a = callers.back()->GetHashAddr(key, svc);
      ASSERT_TRUE(a.ok());
      owner[key] = *a;
    }
    // unsent: failed otherwise than on the deadline (a lookup on a loaded machine may not have
    // sent it at all).
    int made = 0, failed = 0, unsent = 0, hello_at_slow = 0;
    auto write = [&](Caller& caller, std::chrono::milliseconds tm) {
      auto req = NewReq();
      req.SetParam("key", caller.GetHashKey());
      ++made;
      CallResult r = caller.Call(svc, "write", req, tm);
      if (!r.err.ok() || r.code != 0) {
        ++failed;
        if (r.err.text() != "Deadline Exceeded") ++unsent;
      }
      return r;
    };
    // Nine rounds give each provider three writes in a row when all are slow.
    for (int round = 0; round < (k.mode == 3 ? 2 : k.all_slow ? 9 : 30); ++round) {
      for (auto& caller : callers) (void)write(*caller, 200ms);
      auto req = NewReq();
      CallResult r = callers[0]->Call(svc, "hello", req, 1000ms);
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      if (r.res.GetPeerIp().first == slow.addr()) ++hello_at_slow;
    }
    std::printf("%s: %d of %d writes failed\n", k.name, failed, made);
    auto received = [&] {
      std::size_t n = 0;
      for (auto& p : peers) n += OpCalls(*p, "write");
      return n;
    };
    const auto sent = static_cast<std::size_t>(made - unsent);
    EXPECT_TRUE(base::Eventually([&] { return received() >= sent; }, 10s));
    EXPECT_GE(received(), sent);
    EXPECT_LE(received(), static_cast<std::size_t>(made));
    if (k.all_slow) {
      EXPECT_EQ(failed, made);
      for (auto& p : peers) EXPECT_FALSE(c->lb().backoff().SetAside(p->addr(), "write"));
    } else if (k.mode == 0) {
      // The slow one got the three calls that missed, and since then at most two trials.
      const std::size_t at_slow = OpCalls(slow, "write");
      EXPECT_GE(at_slow, static_cast<std::size_t>(addrBackoff::kMissesInARow));
      EXPECT_LE(at_slow, static_cast<std::size_t>(addrBackoff::kMissesInARow + 2));
      EXPECT_LE(at_slow, static_cast<std::size_t>(failed));
      EXPECT_TRUE(c->lb().backoff().SetAside(slow.addr(), "write"));
      // Nothing else went to it but the front's plain "ping", which its server answers where it
      // arrives.
      for (const auto& line : slow.Calls()) {
        if (line.find("\"op\":\"ping\"") != std::string::npos) {
          EXPECT_NE(line.find("\"params\":{}"), std::string::npos) << line;
        }
      }
      EXPECT_GE(hello_at_slow, 7);  // its share of the other operation: 10 of 30
      // Answering in time again, it is back (through a caller's call, its trial).
      slow.Script("write", peers::Answer{});
      EXPECT_TRUE(base::Eventually(
          [&] { return write(*callers[0], 1000ms).res.GetPeerIp().first == slow.addr(); }, 30s));
      EXPECT_FALSE(c->lb().backoff().SetAside(slow.addr(), "write"));
      EXPECT_GE(received(), static_cast<std::size_t>(made - unsent));
      EXPECT_LE(received(), static_cast<std::size_t>(made));
    } else {
      for (auto& [key, member] : owner)  // its two writes, at its member only
        for (auto& p : peers)
          EXPECT_LE(OpCalls(*p, "write", key), p->addr() == member ? 2u : 0u) << key;
    }
    DestroyClient(*c);
  }
}

// A provider down (its port accepts connections and drops them at once, counted) under several
// clients whose only provider it is: every call fails at once or is the one dial of its client's
// back-off period, and the trials dial it about once a second; back up, every client is answered
// by it soon.
TEST(ClientFaultsTest, ADeadProviderIsDialledAtAPaceBySeveralClients) {
  auto dead = std::make_unique<test::CountingPort>();
  ASSERT_TRUE(dead->ok());
  const int port = dead->port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  constexpr int kClients = 4;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(MakeClient(TempDir(), "conn-retry = 3\ntaddrs = \"deadsvc@" + addr + "\"\n"));
    ASSERT_TRUE(clients.back());
  }
  std::atomic<long> calls{0};
  const auto start = SteadyClock::now();
  {
    std::vector<std::jthread> ts;
    for (auto& c : clients)
      for (int t = 0; t < 2; ++t)
        ts.emplace_back([&, c] {
          auto caller = NewCaller(c);
          while (SteadyClock::now() < start + 1500ms) {
            auto req = NewReq();
            (void)caller->Call("deadsvc", "hello", req, 1000ms);
            calls.fetch_add(1);
          }
        });
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const long connects = dead->count();
  std::printf("dead provider: %ld connects in %.2f s from %d clients (%ld calls)\n", connects, secs,
              kClients, calls.load());
  // Per client: the first dial, then at most one caller's dial and one trial per back-off period
  // (0.5 s, then 1 s) — a handful a second; per call and attempt it was hundreds.
  EXPECT_LE(connects, kClients * (2 + static_cast<long>(4 * secs)));
  EXPECT_GT(calls.load(), connects);
  dead.reset();
  peers::BraskPeer back("127.0.0.1", port);  // back up on the same port
  ASSERT_TRUE(back.ok());
  for (auto& c : clients) {
    auto caller = NewCaller(c);
    EXPECT_TRUE(base::Eventually(
        [&] {
          auto req = NewReq();
          return caller->Call("deadsvc", "hello", req, 1000ms).err.ok();
        },
        20s));
  }
  for (auto& c : clients) DestroyClient(*c);
}

// A provider that accepts connections and fails every call at the transport. When it answers
// "ping" too (pings are answered, calls are not), each trial takes it back and its next call
// fails: every back-off lasts twice the one before. When it refuses "ping" as well, the trials
// find it out and no call goes to it after the first.
TEST(ClientFaultsTest, ARefusingProviderStaysOutLongerEachTime) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  struct Case {
    const char* name;
    const char* script;
    int most_failed;
  };
  for (const Case& k : {Case{"answers ping", R"({"": {"refuse": true}, "ping": {}})", 4},
                        Case{"refuses ping too", R"({"": {"refuse": true}})", 1}}) {
    SCOPED_TRACE(k.name);
    PeerProcess refusing(k.script);
    ASSERT_TRUE(refusing.ok());
    auto c = ThreeProviders(0, std::string("refusing") + (k.most_failed == 1 ? "1" : "4"), svcs,
                            refusing.addr());
    ASSERT_TRUE(c);
    auto caller = NewCaller(c);
    const std::string svc = std::string("refusing") + (k.most_failed == 1 ? "1" : "4");
    // Over three trials of it: 0.5 s, 1 s and 2 s of back-off when they take it back.
    Outcome o = CallsOverTrials(*c, *caller, svc, 30, 3);
    std::printf(
        "refusing provider (%s): %d failed of %d calls, back-off now %lld ms\n", k.name, o.failed,
        o.failed + o.answered,
        static_cast<long long>(TEST_Peer::Current(c->lb().backoff(), refusing.addr()).count()));
    if (k.most_failed > 1) {  // taken back thrice: the next failure's back-off is 4 s
      EXPECT_TRUE(base::Eventually(
          [&] {
            if (Calls(*caller, svc, 1, 1000ms).failed > 0) ++o.failed;
            return c->lb().backoff().SetAside(refusing.addr());
          },
          20s));
      EXPECT_EQ(TEST_Peer::Current(c->lb().backoff(), refusing.addr()), 8 * addrBackoff::kFirst);
    }
    EXPECT_GE(o.failed, 1);
    EXPECT_LE(o.failed, k.most_failed);
    DestroyClient(*c);
  }
}

}  // namespace
}  // namespace brask::client
