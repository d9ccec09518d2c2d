// The framework client under peer faults: the shared brask_testsvc processes (fixture
// client_svcs) are the healthy providers, brask_peer processes started here are the ones killed,
// stopped and restarted, and in-process peers stand in for a remote balancer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/client/errors.h"
#include "brask/client/topk_lb.h"
#include "test/support/child_process.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string TempDir() {
  static std::atomic<int> n{0};
  const std::string d =
      ::testing::TempDir() + "/faults_" + std::to_string(getpid()) + "_" + std::to_string(n++);
  std::error_code ec;
  std::filesystem::remove_all(d, ec);  // a process of an earlier run may have had this id
  std::filesystem::create_directories(d);
  return d;
}

// A brask_peer process on a port of its own, answering as its script says (every operation
// without a script is echoed with "PeerAddr" = its address). Kill, Signal and Restart (on the
// same port) are the faults.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& script = "{}") : dir_(TempDir()) {
    std::ofstream(dir_ + "/script.json") << script;
    Start(0);
  }
  ~PeerProcess() {
    if (proc_) proc_->Kill();
  }
  bool ok() const { return port_ > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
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
    o.argv = {BRASK_PEER_BIN,       "-host",   "127.0.0.1",          "-port",
              std::to_string(port), "-script", dir_ + "/script.json"};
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

// The call's own bound, with room for a loaded machine; a call that dialled a dead address once
// per attempt took four dial time-outs (4 s) here.
constexpr auto kBound = 2500ms;

TEST(ClientFaultsTest, AKilledProviderIsPassedOverWithinTheCallsTimeOut) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  struct Case {
    const char* name;
    int mode;
  };
  for (const Case& k : {Case{"round robin", 0}, Case{"consistent hash", 3}}) {
    SCOPED_TRACE(k.name);
    PeerProcess dead;
    ASSERT_TRUE(dead.ok());
    const std::string svc = "killsvc" + std::to_string(k.mode);
    const std::string dir = TempDir();
    auto c = MakeClient(dir, "lb-mode = " + std::to_string(k.mode) + "\ntaddrs = \"" + svc + "@" +
                                 svcs[0] + ";" + svcs[1] + ";" + dead.addr() + "\"\n");
    ASSERT_TRUE(c);
    auto caller = NewCaller(c);
    // Round robin retries once. With the hash a retry moves the key on for good, so the key's
    // own calls are not retried: the first after the kill fails, later ones are passed over.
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
    // A call that meets the dead one's back-off ending may still fail: it dials it once more.
    EXPECT_GE(during.answered, 36);
    EXPECT_FALSE(during.peers.count(dead.addr()));
    if (k.mode == 3) {
      EXPECT_EQ(during.peers.size(), 1u);  // the key's next member of the ring
    }

    // Back: once its back-off is over it is tried again and answers.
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
double RssMb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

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
  EXPECT_EQ(c->lb().conns().Entries(), 1u);  // the balancer's own connection only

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
  EXPECT_TRUE(base::Eventually([&] { return c->lb().conns().Entries() == 1; }, 10s))
      << c->lb().conns().Entries();
  EXPECT_LE(c->lb().backoff().Size(), addrBackoff::kMax);
  std::printf("%d fresh closed ports: pool entries %zu, RSS %.0f MB\n", kCalls,
              c->lb().conns().Entries(), RssMb());
  DestroyClient(*c);
}

TEST(ClientFaultsTest, TopKSendsNoCallToAKilledProvider) {
  const std::string script = R"({"ping": {"params": {"vcpu": "8"}}})";
  PeerProcess a(script), b(script), d(script);
  ASSERT_TRUE(a.ok() && b.ok() && d.ok());
  const std::string dir = TempDir();
  auto c = MakeClient(dir, "lb-mode = 4\nping = 100\nconn-timeout = 300\ntaddrs = \"topsvc@" +
                               a.addr() + ";" + b.addr() + ";" + d.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  Outcome warm = Calls(*caller, "topsvc", 3, 1000ms);
  ASSERT_EQ(warm.failed, 0);
  topKLB* topk = c->lb().topk();
  ASSERT_NE(topk, nullptr);
  d.Kill();
  // After its first failed probe no call goes to it (with no retry, one would fail).
  ASSERT_TRUE(base::Eventually([&] { return topk->failed("topsvc", d.addr()); }, 20s));
  Outcome during = Calls(*caller, "topsvc", 30, 1000ms);
  std::printf("top-K with a killed provider: %d of 30 answered\n", during.answered);
  EXPECT_EQ(during.answered, 30);
  EXPECT_FALSE(during.peers.count(d.addr()));
  // Until it answers again.
  d.Restart();
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(base::Eventually([&] { return !topk->failed("topsvc", d.addr()); }, 20s));
  DestroyClient(*c);
}

}  // namespace
}  // namespace brask::client
