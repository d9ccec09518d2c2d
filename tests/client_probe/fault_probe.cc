// client_fault_probe: figures of the framework client on a bad day, for the docs and the closing
// notes (not a test; run by hand on a Release build). One case per run:
//
//   client_fault_probe churn [calls (1000000)] [callers (50)] [calls per address (100)]
//       mode 2: a remote balancer names a new address every N calls (one brask_peer process under
//       ever other loopback addresses); prints the calls answered, the rate, the most descriptors
//       and the most VmRSS growth seen (sampled every 100 ms). Run under `ulimit -n 1024` for the
//       low-limit figure.
//   client_fault_probe closed [ports (1000)]
//       mode 2: the balancer names a fresh closed port per call; VmRSS before and after.
//   client_fault_probe refused [seconds (30)] [closed ports (200)]
//       a 1 s call to a closed port (the longest of 20), 20 calls each to a closed port not met
//       yet (median, longest), then round robin with conn-retry 1 over 2 live providers and the
//       closed ports: the answered share per 10 s.
//   client_fault_probe slow [stall seconds (30)]
//       one of three providers stalls every call 3 s (time-out 1 s, serial caller, retry 0) for
//       the stall, then answers at once: failed calls, calls per second, and how soon after the
//       stall's end the provider answers calls again.
//   client_fault_probe refusing [seconds after the first 20 (120)] [ping (0|1)]
//       one of three providers answers every call with UNAVAILABLE (with ping 1 it answers "ping"
//       itself); serial caller, retry 0: failed calls in the first 20 s and per minute after.
//   client_fault_probe zk [runs (10)] [down seconds (15)]
//       a ZooKeeper of the probe's own, two brask_peer providers registered through the companion
//       stand-in, a mode-2 client (local file, discovery from ZooKeeper) and a serial caller; each
//       run SIGKILLs ZooKeeper for the given time, resumes it, calls on for 10 s, then registers a
//       third provider, times its first call and lets it leave again. Prints the failed calls per
//       phase and run (those while the third one leaves apart).
//
//   client_fault_probe count rr|whole|chash|op [stall seconds (30)] [other operations (0)]
//       received equals made: three providers and a counting operation, retry 0, after that
//       many other operation names were called once each (see Count).
//   client_fault_probe pings [seconds (20)]
//       a brask_testsvc with two request tasks: a serial caller of "sleep" (5 ms) beside 8 tasks
//       sending "ping" back to back (half of them with a parameter "probeOp", as an older
//       client's probe): the serial caller's calls, its busy answers, the pings answered.
//   client_fault_probe down [seconds (10)] [callers (8)]
//       three providers down for the given time under back-to-back callers (retry 0): how much
//       the client's log grew, its first failure line and a later one with its count, and how
//       soon after the restart the first call is answered.
//   client_fault_probe rotation rr|remote|slowremote [addresses (200)] [seconds (30)]
//       new connections per call once every address was met (see Rotation).
//   client_fault_probe dead [clients (20)] [down seconds (5)]
//       one provider of three down under several clients: connects at its port, and how soon
//       every client is answered by it after its restart.
//   client_fault_probe pool rr [addresses (100)] [seconds (20)] | pool fresh [seconds] [rate]
//       the pool's bound and the remote-named share (see Pool).
//
// The programs it starts (brask_peer, pelkin_zk_test_server, companion_stand_in) come from the
// build tree (paths compiled in).
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/client/test_peer.h"
#include "test/support/child_process.h"
#include "test/support/peak_rss.h"
#include "test/support/temp_dir.h"
#include "test/support/testsvc_args.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace {

using namespace std::chrono_literals;
using brask::client::CallResult;
using SteadyClock = std::chrono::steady_clock;

const test::TempDir& Scratch() {
  static const test::TempDir d("fault_probe");
  return d;
}

std::string NewDir() {
  static int n = 0;
  const std::string d = Scratch().path() + "/" + std::to_string(n++);
  std::filesystem::create_directories(d);
  return d;
}

std::size_t Fds() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

double RssMb() { return static_cast<double>(std::max(0L, test::RssKb())) / 1024.0; }

double Secs(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// A brask_peer process (its descriptors are not the probe's).
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& script = "{}", const std::string& host = "127.0.0.1",
                       std::vector<std::string> more = {})
      : dir_(NewDir()) {
    std::ofstream(dir_ + "/script.json") << script;
    test::ChildProcess::Options o;
    o.argv = {BRASK_PEER_BIN, "-host", host, "-port", "0", "-script", dir_ + "/script.json"};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    proc_ = std::make_unique<test::ChildProcess>(o);
    std::string out;
    base::Eventually(
        [&] {
          out = test::ReadFile(dir_ + "/out.txt");
          return out.find("port:") != std::string::npos || proc_->Ended();
        },
        60s);
    const std::size_t at = out.find("port:");
    port_ = at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 5);
  }
  ~PeerProcess() { Stop(); }
  void Stop() {
    if (proc_) proc_->Stop(10s);
    proc_.reset();
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const std::string dir_;
  std::unique_ptr<test::ChildProcess> proc_;
  int port_ = 0;
};

std::shared_ptr<brask::client::Client> MakeClient(const std::string& section, int mode = 0,
                                                  std::vector<brask::utils::CfgOpt> more = {},
                                                  std::string* log = nullptr) {
  const std::string dir = NewDir();
  const std::string path = dir + "/cli.toml";
  if (log) *log = dir + "/cli.log";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << dir
                      << "/cli.log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\n"
                      << section;
  std::vector<brask::utils::CfgOpt> opts{brask::utils::WithCfgName(path)};
  for (auto& o : more) opts.push_back(std::move(o));
  if (mode != 0) opts.push_back(brask::utils::WithCfgCachePath(dir));
  auto c = brask::client::NewClient("cli", mode, opts);
  if (!c.ok()) {
    std::printf("no client: %s\n", c.status().text().c_str());
    return nullptr;
  }
  return *c;
}

bool Answered(const CallResult& r) { return r.err.ok() && r.code == 0; }

// Samples the most descriptors and VmRSS while it lives.
class Sampler {
 public:
  Sampler() : fds0_(Fds()), rss0_(RssMb()), task_([this](std::stop_token st) { Run(st); }) {}
  ~Sampler() { task_.request_stop(); }
  std::size_t fds0() const { return fds0_; }
  double rss0() const { return rss0_; }
  std::size_t most_fds() const { return most_fds_.load(); }
  double most_rss() const {
    std::lock_guard lk(mu_);
    return most_rss_;
  }

 private:
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      std::size_t f = Fds();
      std::size_t m = most_fds_.load();
      while (f > m && !most_fds_.compare_exchange_weak(m, f)) {
      }
      const double r = RssMb();
      {
        std::lock_guard lk(mu_);
        most_rss_ = std::max(most_rss_, r);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const std::size_t fds0_;
  const double rss0_;
  std::atomic<std::size_t> most_fds_{0};
  mutable std::mutex mu_;
  double most_rss_ = 0;
  std::jthread task_;
};

// The remote balancer of the churn and rotation cases in a process of its own (forked before this
// process starts gRPC), so that its memory and descriptors are not the client's: it names the
// address 127.x.y.z:port, moving on to the next one every `per` getServer calls; with a cycle
// above 0 it names the first `cycle` addresses in turn. Its port, or 0.
struct ForkedBalancer {
  pid_t pid = -1;
  int port = 0;
};
ForkedBalancer ForkBalancer(int provider_port, int per, long cycle = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    peers::BraskPeer lb;
    std::atomic<long> n{0};
    auto name = [&](long k) {
      if (cycle > 0) k %= cycle;
      return "127." + std::to_string(1 + k / 62500) + "." + std::to_string((k / 250) % 250 + 1) +
             "." + std::to_string(k % 250 + 1) + ":" + std::to_string(provider_port);
    };
    auto script = [&](long k) {
      peers::Answer a;
      a.data = {name(k)};
      lb.Script("getServer", a);
    };
    script(0);
    // The sink runs under the peer's lock: it only counts, a task of its own moves on.
    lb.SetRecordSink([&](const std::string& line) {
      if (line.find("\"getServer\"") != std::string::npos) n.fetch_add(1);
    });
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the probe
    const int port = lb.port();
    (void)!write(fds[1], &port, sizeof port);
    close(fds[1]);
    for (long named = 0;;) {
      const long k = n.load() / per;
      if (k != named) script(named = k);
      std::this_thread::sleep_for(1ms);
    }
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  close(fds[0]);
  return {pid, port};
}

int Churn(long calls, int callers, int per) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  PeerProcess provider("{}", "0.0.0.0");
  if (!provider.ok()) return 1;
  const ForkedBalancer lb = ForkBalancer(provider.port(), per);
  if (lb.port == 0) return 1;
  auto c = MakeClient(
      "lb-mode = 2\nconn-retry = 0\ntaddrs = \"clb@127.0.0.1:" + std::to_string(lb.port) + "\"\n");
  if (!c) return 1;
  std::atomic<long> next{0}, failed{0};
  std::atomic<std::size_t> most_entries{0};
  Sampler sampler;
  double rss_warm = 0;
  const auto start = SteadyClock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < callers; ++t) {
      ts.emplace_back([&, t] {
        auto caller = brask::client::NewCaller(c);
        caller->WithLBParams("clb", "cat", {});
        for (long i = next.fetch_add(1); i < calls; i = next.fetch_add(1)) {
          auto req = brask::client::NewReq();
          if (!Answered(caller->Call("churn", "hello", req, 5s))) failed.fetch_add(1);
          if (i % 1000 == 0) {
            std::size_t e = brask::client::TEST_Peer::Entries(c->lb().TEST_Pool()),
                        m = most_entries.load();
            while (e > m && !most_entries.compare_exchange_weak(m, e)) {
            }
          }
          if (t == 0 && i >= calls / 100 && rss_warm == 0) rss_warm = RssMb();
        }
      });
    }
  }
  const double secs = Secs(SteadyClock::now() - start);
  std::printf(
      "churn: %ld calls by %d callers, a new address every %d: %ld failed, %.0f calls/s; "
      "descriptor limit %llu, pool bound %lld connections; descriptors %zu before, %zu at most; "
      "VmRSS %.1f MB before, %.1f MB after 1%% of the calls, %.1f MB at most (+%.1f MB from the "
      "start, +%.1f MB from 1%%); pool entries at most %zu\n",
      calls, callers, per, failed.load(), static_cast<double>(calls) / secs,
      static_cast<unsigned long long>(rl.rlim_cur),
      static_cast<long long>(brask::client::TEST_Peer::Bound(c->lb().TEST_Pool())), sampler.fds0(),
      sampler.most_fds(), sampler.rss0(), rss_warm, sampler.most_rss(),
      sampler.most_rss() - sampler.rss0(), sampler.most_rss() - rss_warm, most_entries.load());
  brask::client::DestroyClient(*c);
  kill(lb.pid, SIGTERM);
  waitpid(lb.pid, nullptr, 0);
  return 0;
}

int Closed(int ports) {
  peers::BraskPeer lb;
  auto c = MakeClient("lb-mode = 2\nconn-retry = 0\ntaddrs = \"clb@" + lb.addr() + "\"\n");
  if (!c) return 1;
  auto caller = brask::client::NewCaller(c);
  caller->WithLBParams("clb", "cat", {});
  // The balancer's own connection first.
  peers::Answer none;
  lb.Script("getServer", none);
  for (int i = 0; i < 10; ++i) {
    auto req = brask::client::NewReq();
    (void)caller->Call("closed", "hello", req, 1s);
  }
  const double rss0 = RssMb();
  double most = rss0;
  int failed = 0;
  const auto start = SteadyClock::now();
  for (int i = 0; i < ports; ++i) {
    peers::Answer one;
    one.data = {"127.0.0.1:" + std::to_string(ClosedPort())};
    lb.Script("getServer", one);
    auto req = brask::client::NewReq();
    if (!Answered(caller->Call("closed", "hello", req, 1s))) ++failed;
    if (i % 50 == 0) most = std::max(most, RssMb());
  }
  most = std::max(most, RssMb());
  std::printf(
      "closed ports: %d named one per call, %d calls failed in %.2f s; VmRSS %.1f MB before, "
      "%.1f MB at most (+%.1f MB), %.1f MB after; pool entries %zu\n",
      ports, failed, Secs(SteadyClock::now() - start), rss0, most, most - rss0, RssMb(),
      brask::client::TEST_Peer::Entries(c->lb().TEST_Pool()));
  brask::client::DestroyClient(*c);
  return 0;
}

int Refused(int seconds, int closed_ports) {
  {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    auto c = MakeClient("conn-retry = 0\ntaddrs = \"one@" + closed + "\"\n");
    if (!c) return 1;
    auto caller = brask::client::NewCaller(c);
    double longest = 0;
    std::string err;
    for (int i = 0; i < 20; ++i) {
      auto req = brask::client::NewReq();
      const auto s = SteadyClock::now();
      CallResult r = caller->Call("one", "hello", req, 1s);
      longest = std::max(longest, Secs(SteadyClock::now() - s));
      err = std::to_string(r.code) + " " + r.err.text();
    }
    std::printf("a 1 s call to a closed port: the longest of 20 took %.1f ms (%s)\n",
                longest * 1000, err.c_str());
    brask::client::DestroyClient(*c);
  }
  {
    // The first call above also set gRPC up; here every call is a dial of an address not met yet.
    std::string list;
    for (int i = 0; i < 20; ++i)
      list += (i ? ";" : "") + std::string("127.0.0.1:") + std::to_string(ClosedPort());
    auto c = MakeClient("conn-retry = 0\ntaddrs = \"twenty@" + list + "\"\n");
    if (!c) return 1;
    auto caller = brask::client::NewCaller(c);
    std::vector<double> took;
    std::string err;
    for (int i = 0; i < 20; ++i) {
      auto req = brask::client::NewReq();
      const auto s = SteadyClock::now();
      CallResult r = caller->Call("twenty", "hello", req, 1s);
      took.push_back(Secs(SteadyClock::now() - s) * 1000);
      err = std::to_string(r.code) + " " + r.err.text();
    }
    std::sort(took.begin(), took.end());
    std::printf(
        "20 calls, each the first to its closed port: median %.2f ms, longest %.2f ms (%s)\n",
        took[10], took.back(), err.c_str());
    brask::client::DestroyClient(*c);
  }
  PeerProcess a, b;
  if (!a.ok() || !b.ok()) return 1;
  std::string list = a.addr() + ";" + b.addr();
  for (int i = 0; i < closed_ports; ++i) list += ";127.0.0.1:" + std::to_string(ClosedPort());
  auto c = MakeClient("conn-retry = 1\ntaddrs = \"many@" + list + "\"\n");
  if (!c) return 1;
  auto caller = brask::client::NewCaller(c);
  std::printf("conn-retry 1, 2 live providers and %d closed ports, answered per 10 s:",
              closed_ports);
  const auto start = SteadyClock::now();
  for (int w = 0; w * 10 < seconds; ++w) {
    long n = 0, ok = 0;
    while (SteadyClock::now() < start + std::chrono::seconds((w + 1) * 10)) {
      auto req = brask::client::NewReq();
      ++n;
      if (Answered(caller->Call("many", "hello", req, 1s))) ++ok;
    }
    std::printf(" %.2f%% of %ld (VmRSS %.1f MB)",
                100.0 * static_cast<double>(ok) / static_cast<double>(n), n, RssMb());
    std::fflush(stdout);
  }
  std::printf("\n");
  brask::client::DestroyClient(*c);
  return 0;
}

int Slow(int stall_seconds) {
  PeerProcess a, b;
  peers::BraskPeer slow;
  if (!a.ok() || !b.ok()) return 1;
  auto c = MakeClient("taddrs = \"slow@" + a.addr() + ";" + b.addr() + ";" + slow.addr() + "\"\n");
  if (!c) return 1;
  auto caller = brask::client::NewCaller(c);
  auto call = [&] {
    auto req = brask::client::NewReq();
    return caller->Call("slow", "hello", req, 1s);
  };
  for (int i = 0; i < 30; ++i) (void)call();
  peers::Answer stall;
  stall.stall = 3000ms;
  slow.Script("hello", stall);
  long n = 0, failed = 0;
  const auto start = SteadyClock::now();
  while (SteadyClock::now() < start + std::chrono::seconds(stall_seconds)) {
    ++n;
    if (!Answered(call())) ++failed;
  }
  const double secs = Secs(SteadyClock::now() - start);
  slow.Script("hello", peers::Answer{});
  const auto fast = SteadyClock::now();
  long after = 0, after_failed = 0;
  double back = -1;
  while (SteadyClock::now() < fast + 60s) {
    CallResult r = call();
    ++after;
    if (!Answered(r)) ++after_failed;
    if (r.res.GetPeerIp().first == slow.addr()) {
      back = Secs(SteadyClock::now() - fast);
      break;
    }
  }
  std::map<std::string, int> share;
  for (int i = 0; i < 300; ++i) ++share[call().res.GetPeerIp().first];
  std::printf(
      "slow provider (every call stalled 3 s, time-out 1 s) for %d s: %ld of %ld calls failed, "
      "%.0f calls/s; answering in time again, it answered a call after %.2f s (%ld calls, %ld "
      "failed); shares of the next 300: %d %d %d\n",
      stall_seconds, failed, n, static_cast<double>(n) / secs, back, after, after_failed,
      share[a.addr()], share[b.addr()], share[slow.addr()]);
  brask::client::DestroyClient(*c);
  return 0;
}

int Refusing(int after_seconds, bool ping) {
  PeerProcess a, b;
  PeerProcess refusing(ping ? R"({"": {"refuse": true}, "ping": {}})"
                            : R"({"": {"refuse": true}})");
  if (!a.ok() || !b.ok() || !refusing.ok()) return 1;
  auto c = MakeClient("taddrs = \"refusing@" + a.addr() + ";" + b.addr() + ";" + refusing.addr() +
                      "\"\n");
  if (!c) return 1;
  auto caller = brask::client::NewCaller(c);
  const auto start = SteadyClock::now();
  long n = 0;
  std::vector<long> failed(1 + (after_seconds + 59) / 60, 0);
  while (SteadyClock::now() < start + std::chrono::seconds(20 + after_seconds)) {
    auto req = brask::client::NewReq();
    ++n;
    if (!Answered(caller->Call("refusing", "hello", req, 1s))) {
      const double t = Secs(SteadyClock::now() - start);
      ++failed[t < 20 ? 0 : 1 + static_cast<std::size_t>((t - 20) / 60)];
    }
  }
  std::printf(
      "refusing provider (UNAVAILABLE for every call%s), retry 0, %ld calls: %ld failed in "
      "the first 20 s; per minute after:",
      ping ? ", pings answered" : ", pings too", n, failed[0]);
  for (std::size_t i = 1; i < failed.size(); ++i) std::printf(" %ld", failed[i]);
  std::printf("\n");
  brask::client::DestroyClient(*c);
  return 0;
}

// The probe's own ZooKeeper (pelkin_zk_test_server start/kill/resume/stop).
class OwnZk {
 public:
  OwnZk() : dir_(NewDir() + "/zk") {
    ok_ = Run("start");
    std::ifstream(dir_ + "/port") >> port_;
  }
  ~OwnZk() { Run("stop"); }
  bool ok() const { return ok_ && port_ > 0; }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Run(const std::string& cmd) {
    test::ChildProcess::Options o;
    o.argv = {ZK_TEST_SERVER_BIN, cmd, dir_};
    o.stdout_path = dir_ + "." + cmd + ".out";
    o.stderr_path = dir_ + "." + cmd + ".err";
    test::ChildProcess p(o);
    return p.Wait(120s) == 0;
  }

 private:
  const std::string dir_;
  bool ok_ = false;
  int port_ = 0;
};

int Zk(int runs, int down) {
  OwnZk zk;
  if (!zk.ok()) {
    std::printf("no ZooKeeper\n");
    return 1;
  }
  const std::string cdir = NewDir();
  test::ChildProcess companion(
      {{COMPANION_BIN, cdir + "/port", zk.servers(), "/probe/conf", "/probe", "/"},
       {},
       "",
       cdir + "/out.txt",
       cdir + "/err.txt"});
  int cport = 0;
  base::Eventually([&] { return std::filesystem::exists(cdir + "/port"); }, 30s);
  std::ifstream(cdir + "/port") >> cport;
  const std::string url = "http://127.0.0.1:" + std::to_string(cport);
  auto provider = [&] {
    return std::make_unique<PeerProcess>(
        "{}", "127.0.0.1", std::vector<std::string>{"-register", url, "p", "g", "echo", "1.0.0"});
  };
  auto one = provider(), two = provider();
  if (!one->ok() || !two->ok()) return 1;
  auto c = MakeClient("", 2,
                      {brask::utils::WithCfgPrj("p"), brask::utils::WithCfgGroup("g"),
                       brask::utils::WithCfgService("cli"), brask::utils::WithCfgVersion("1.0"),
                       brask::utils::WithCfgURL(url)});
  if (!c) return 1;
  // A serial caller throughout; the phase counters are read between phases.
  std::atomic<int> phase{0};
  std::mutex mu;
  std::map<int, std::pair<long, long>> calls;  // phase -> (calls, failed); guarded by mu
  std::string seen_new;                        // guarded by mu
  std::string want_new;                        // guarded by mu
  SteadyClock::time_point new_at{}, new_first{};
  std::jthread caller_task([&](std::stop_token st) {
    auto caller = brask::client::NewCaller(c);
    while (!st.stop_requested()) {
      auto req = brask::client::NewReq();
      CallResult r = caller->Call("echo", "hello", req, 1s);
      std::lock_guard lk(mu);
      auto& [n, f] = calls[phase.load()];
      ++n;
      if (!Answered(r)) {
        ++f;
      } else if (!want_new.empty() && seen_new.empty() && r.res.GetPeerIp().first == want_new) {
        seen_new = want_new;
        new_first = SteadyClock::now();
      }
    }
  });
  auto wait = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  wait(3s);
  long total_failed = 0;
  for (int run = 0; run < runs; ++run) {
    phase = run * 4 + 1;
    if (!zk.Run("kill")) return 1;
    wait(std::chrono::seconds(down));
    phase = run * 4 + 2;
    if (!zk.Run("resume")) return 1;
    wait(10s);  // the providers' sessions and nodes come back
    auto extra = provider();
    {
      std::lock_guard lk(mu);
      want_new = extra->addr();
      seen_new.clear();
      new_at = SteadyClock::now();
    }
    phase = run * 4 + 3;
    base::Eventually(
        [&] {
          std::lock_guard lk(mu);
          return !seen_new.empty();
        },
        30s);
    double first = -1;
    {
      std::lock_guard lk(mu);
      if (!seen_new.empty()) first = Secs(new_first - new_at);
    }
    // The extra provider leaves again (it deregisters, then stops serving): not a phase of the
    // restart; its calls are counted apart.
    phase = run * 4 + 4;
    extra.reset();
    wait(3s);
    std::lock_guard lk(mu);
    long failed = 0;
    std::printf("zk run %d:", run + 1);
    for (int p = run * 4 + 1; p <= run * 4 + 3; ++p) {
      std::printf(" %s %ld of %ld failed;",
                  p % 4 == 1   ? "down"
                  : p % 4 == 2 ? "back"
                               : "new",
                  calls[p].second, calls[p].first);
      failed += calls[p].second;
    }
    std::printf(
        " the new provider's first call %.2f s after its registration; as it left: %ld "
        "of %ld failed\n",
        first, calls[run * 4 + 4].second, calls[run * 4 + 4].first);
    std::fflush(stdout);
    total_failed += failed + (run == 0 ? calls[0].second : 0);
  }
  caller_task.request_stop();
  caller_task.join();
  long all = 0;
  for (auto& [p, nf] : calls) all += nf.first;
  std::printf(
      "zk: %d runs of %d s down, %ld calls, %ld failed before, down, back and with "
      "the new provider\n",
      runs, down, all, total_failed);
  brask::client::DestroyClient(*c);
  return 0;
}

// Calls of the operation a peer received (its pings and other operations apart); with owner, only
// those whose "key" parameter the owner function does not give to this peer.
std::size_t OpCalls(const peers::BraskPeer& p, const std::string& op,
                    const std::function<std::string(const std::string&)>& owner = nullptr) {
  std::size_t n = 0;
  for (const auto& line : p.Calls()) {
    if (line.find("\"op\":\"" + op + "\"") == std::string::npos) continue;
    if (owner) {
      const std::size_t at = line.find("\"key\":\"");
      if (at == std::string::npos) continue;
      const std::string key = line.substr(at + 7, line.find('"', at + 7) - at - 7);
      if (owner(key) == p.addr()) continue;
    }
    ++n;
  }
  return n;
}

// Received equals made: three in-process providers and a counting operation "write", retry 0.
//   rr: round robin, one provider stalls "write" 3 s (time-out 1 s) for the stall, its "ping" and
//       other operations answered; then it answers at once.
//   plain: as rr, the provider answering probes of "write" as plain pings (a provider that does
//       not know them: callers' own calls try it).
//   whole: the same, the provider stalling everything, "ping" included.
//   chash: consistent hashing over 20 keys (one caller each, in turn), the same slow provider.
//   op: "write" takes 1.5 s at every provider (time-out 1 s), "hello" answered; no slow provider.
int Count(const std::string& run, int stall_seconds, int ops_before) {
  std::vector<std::unique_ptr<peers::BraskPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<peers::BraskPeer>());
  peers::BraskPeer& slow = *peers[2];
  peers::Answer stall;
  stall.stall = run == "op" ? 1500ms : 3000ms;
  if (run == "op") {
    for (auto& p : peers) p->Script("write", stall);
  } else {
    slow.Script(run == "whole" ? "" : "write", stall);
  }
  const int mode = run == "chash" ? 3 : 0;
  auto c = MakeClient("lb-mode = " + std::to_string(mode) + "\ntaddrs = \"count@" +
                      peers[0]->addr() + ";" + peers[1]->addr() + ";" + slow.addr() + "\"\n");
  if (!c) return 1;
  std::vector<std::shared_ptr<brask::client::Caller>> callers;
  std::map<std::string, std::string> owner;
  for (int i = 0; i < (mode == 3 ? 20 : 1); ++i) {
    callers.push_back(brask::client::NewCaller(c));
    const std::string key = "key" + std::to_string(i);
    callers.back()->WithHashKey(key);
    if (mode == 3) owner[key] = callers.back()->GetHashAddr(key, "count").value();
  }
  long made = 0, failed = 0, hello = 0, hello_failed = 0;
  std::size_t turn = 0;
  auto write = [&] {
    auto& caller = *callers[turn++ % callers.size()];
    auto req = brask::client::NewReq();
    req.SetParam("key", caller.GetHashKey());
    ++made;
    CallResult r = caller.Call("count", "write", req, 1s);
    if (!Answered(r)) ++failed;
    if (run == "op") {  // the other operation between the writes
      auto h = brask::client::NewReq();
      ++hello;
      if (!Answered(caller.Call("count", "hello", h, 1s))) ++hello_failed;
    }
    return r;
  };
  for (int i = 0; i < 30; ++i) {  // every connection up
    auto req = brask::client::NewReq();
    (void)callers[0]->Call("count", "hello", req, 1s);
  }
  // Other operations called once each before (the client meets ever new operation names).
  for (int i = 0; i < ops_before; ++i) {
    auto req = brask::client::NewReq();
    (void)callers[0]->Call("count", "other" + std::to_string(i), req, 1s);
  }
  const auto start = SteadyClock::now();
  while (SteadyClock::now() < start + std::chrono::seconds(stall_seconds)) (void)write();
  const long made_stall = made, failed_stall = failed;
  double back = -1;
  if (run != "op") {
    slow.Script(run == "whole" ? "" : "write", peers::Answer{});
    const auto fast = SteadyClock::now();
    while (SteadyClock::now() < fast + 60s) {
      CallResult r = write();
      if (Answered(r) && r.res.GetPeerIp().first == slow.addr()) {
        back = Secs(SteadyClock::now() - fast);
        break;
      }
    }
    for (int i = 0; i < 300; ++i) (void)write();
  }
  // The stalled calls reach the providers as they are made; the last ones may still be queued.
  std::size_t received = 0;
  base::Eventually(
      [&] {
        received = 0;
        for (auto& p : peers) received += OpCalls(*p, "write");
        return received >= static_cast<std::size_t>(made);
      },
      10s);
  std::size_t foreign = 0;
  if (mode == 3)
    for (auto& p : peers)
      foreign += OpCalls(*p, "write", [&](const std::string& k) { return owner[k]; });
  std::printf(
      "count %s (retry 0): %ld writes made, %zu received (%zu at a provider not owning the key); "
      "%ld of %ld failed in the %d s stall (after %d other operations)",
      run.c_str(), made, received, foreign, failed_stall, made_stall, stall_seconds, ops_before);
  if (run == "op") std::printf(", hello %ld of %ld failed", hello_failed, hello);
  if (run != "op")
    std::printf("; the provider answered a write again %.2f s after its stall", back);
  std::printf("; at the slow provider %zu writes\n", OpCalls(slow, "write"));
  brask::client::DestroyClient(*c);
  return 0;
}

// New connections per call once every address was met: a rotation over more providers than
// the pool held before.
//   rr N [seconds]: round robin over N addresses of one brask_peer process, 8 callers (run under
//       `ulimit -n 1024` for the low-limit figure).
//   remote N [seconds]: a remote balancer naming N addresses in turn, one per lookup, 8 callers.
//   slowremote N [seconds]: the same, one serial call every 0.3 s.
int Rotation(const std::string& kind, int n, int seconds) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  PeerProcess provider("{}", "0.0.0.0");
  if (!provider.ok()) return 1;
  auto name = [&](long k) {
    return "127." + std::to_string(1 + k / 62500) + "." + std::to_string((k / 250) % 250 + 1) +
           "." + std::to_string(k % 250 + 1) + ":" + std::to_string(provider.port());
  };
  std::shared_ptr<brask::client::Client> c;
  ForkedBalancer lb;
  if (kind == "rr") {
    std::string list;
    for (int k = 0; k < n; ++k) list += (k ? ";" : "") + name(k);
    c = MakeClient("taddrs = \"rot@" + list + "\"\n");
  } else {
    lb = ForkBalancer(provider.port(), 1, n);
    if (lb.port == 0) return 1;
    c = MakeClient("lb-mode = 2\nconn-retry = 0\ntaddrs = \"clb@127.0.0.1:" +
                   std::to_string(lb.port) + "\"\n");
  }
  if (!c) return 1;
  const bool serial = kind == "slowremote";
  std::atomic<long> calls{0}, failed{0};
  std::atomic<int64_t> dials_first{-1};
  std::atomic<long> calls_first{0};
  Sampler sampler;
  const auto start = SteadyClock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < (serial ? 1 : 8); ++t) {
      ts.emplace_back([&] {
        auto caller = brask::client::NewCaller(c);
        if (kind != "rr") caller->WithLBParams("clb", "cat", {});
        while (SteadyClock::now() < start + std::chrono::seconds(seconds)) {
          auto req = brask::client::NewReq();
          if (!Answered(caller->Call("rot", "hello", req, 5s))) failed.fetch_add(1);
          const long i = calls.fetch_add(1) + 1;
          // The first round: every address met once (twice over, for the balancer's turns).
          if (i == 2L * n) {
            dials_first = brask::client::TEST_Peer::Dials(c->lb().TEST_Pool());
            calls_first = i;
          }
          if (serial) std::this_thread::sleep_for(300ms);
        }
      });
    }
  }
  const int64_t dials = brask::client::TEST_Peer::Dials(c->lb().TEST_Pool());
  const double per_call = static_cast<double>(dials - dials_first.load()) /
                          static_cast<double>(std::max<long>(1, calls.load() - calls_first.load()));
  std::printf(
      "rotation %s over %d addresses, %d s: %ld calls, %ld failed; %lld connections dialled, "
      "%lld in the first %ld calls, %.4f per call after; pool bound %lld connections, %lld held; "
      "descriptor limit %llu, %zu descriptors at most\n",
      kind.c_str(), n, seconds, calls.load(), failed.load(), static_cast<long long>(dials),
      static_cast<long long>(dials_first.load()), calls_first.load(), per_call,
      static_cast<long long>(brask::client::TEST_Peer::Bound(c->lb().TEST_Pool())),
      static_cast<long long>(brask::client::TEST_Peer::Held(c->lb().TEST_Pool())),
      static_cast<unsigned long long>(rl.rlim_cur), sampler.most_fds());
  brask::client::DestroyClient(*c);
  if (lb.pid > 0) {
    kill(lb.pid, SIGTERM);
    waitpid(lb.pid, nullptr, 0);
  }
  return 0;
}

// What the pool holds, sampled every 10 ms: the most connections and entries.
class PoolSampler {
 public:
  explicit PoolSampler(const brask::client::connPool& pool)
      : task_([this, &pool](std::stop_token st) {
          while (!st.stop_requested()) {
            held_ = std::max<int64_t>(held_, brask::client::TEST_Peer::Held(pool));
            entries_ = std::max(entries_, brask::client::TEST_Peer::Entries(pool));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  // The most seen; the sampling ends.
  std::pair<int64_t, std::size_t> Most() {
    task_.request_stop();
    task_.join();
    return {held_, entries_};
  }

 private:
  int64_t held_ = 0;         // the task's, read after it ended
  std::size_t entries_ = 0;  // the task's, read after it ended
  std::jthread task_;
};

// The pool's bound and the remote-named share (see Pool).
//   pool rr N [seconds (20)]: round robin over N addresses of one brask_peer process, 8 callers:
//       new connections per call after the first round and the most connections the pool held
//       (run under `ulimit -n 256` or 1024: N within the bound keeps its connections, past it the
//       pool still holds no more than the bound).
//   pool fresh [seconds (30)] [calls per second (400)]: a remote balancer naming a new address
//       per call, 8 callers paced to the rate: the most descriptors, pool connections and VmRSS.
int Pool(const std::string& kind, int n, int seconds, int rate) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  PeerProcess provider("{}", "0.0.0.0");
  if (!provider.ok()) return 1;
  const bool fresh = kind == "fresh";
  std::shared_ptr<brask::client::Client> c;
  ForkedBalancer lb;
  if (fresh) {
    lb = ForkBalancer(provider.port(), 1);
    if (lb.port == 0) return 1;
    c = MakeClient("lb-mode = 2\nconn-retry = 0\ntaddrs = \"clb@127.0.0.1:" +
                   std::to_string(lb.port) + "\"\n");
  } else {
    std::string list;
    for (int k = 0; k < n; ++k)
      list +=
          (k ? ";" : "") + ("127.0." + std::to_string(k / 250 + 1) + "." +
                            std::to_string(k % 250 + 1) + ":" + std::to_string(provider.port()));
    c = MakeClient("taddrs = \"pool@" + list + "\"\n");
  }
  if (!c) return 1;
  const auto& pool = c->lb().TEST_Pool();
  std::atomic<long> next{0}, calls{0}, failed{0}, calls_first{0};
  std::atomic<int64_t> dials_first{-1};
  Sampler sampler;
  PoolSampler held(pool);
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        auto caller = brask::client::NewCaller(c);
        if (fresh) caller->WithLBParams("clb", "cat", {});
        for (;;) {
          if (fresh) {
            const long i = next.fetch_add(1);
            const auto at = start + std::chrono::microseconds(1000000L * i / std::max(rate, 1));
            if (at >= end) break;
            std::this_thread::sleep_until(at);
          } else if (SteadyClock::now() >= end) {
            break;
          }
          auto req = brask::client::NewReq();
          if (!Answered(caller->Call("pool", "hello", req, 5s))) failed.fetch_add(1);
          const long i = calls.fetch_add(1) + 1;
          if (!fresh && i == 2L * n) {  // every address met, twice over
            dials_first = brask::client::TEST_Peer::Dials(pool);
            calls_first = i;
          }
        }
      });
    }
  }
  const auto [most_held, most_entries] = held.Most();
  const int64_t dials = brask::client::TEST_Peer::Dials(pool);
  const long after = calls.load() - calls_first.load();
  std::printf(
      "pool %s over %d s: %ld calls (%.0f/s), %ld failed; %lld connections dialled, %.4f per call "
      "%s; pool bound %lld connections, at most %lld held and %zu entries; descriptor limit %llu, "
      "descriptors %zu before, %zu at most; VmRSS %.1f MB before, %.1f MB at most (+%.1f MB)\n",
      fresh ? "fresh" : ("rr " + std::to_string(n)).c_str(), seconds, calls.load(),
      static_cast<double>(calls.load()) / seconds, failed.load(), static_cast<long long>(dials),
      fresh ? static_cast<double>(dials) / static_cast<double>(std::max(1L, calls.load()))
            : static_cast<double>(dials - dials_first.load()) /
                  static_cast<double>(std::max(1L, after)),
      fresh ? "overall" : "after the first round",
      static_cast<long long>(brask::client::TEST_Peer::Bound(pool)),
      static_cast<long long>(most_held), most_entries, static_cast<unsigned long long>(rl.rlim_cur),
      sampler.fds0(), sampler.most_fds(), sampler.rss0(), sampler.most_rss(),
      sampler.most_rss() - sampler.rss0());
  brask::client::DestroyClient(*c);
  if (lb.pid > 0) {
    kill(lb.pid, SIGTERM);
    waitpid(lb.pid, nullptr, 0);
  }
  return 0;
}

// clients clients (two serial callers each, retry 0, 1 s time-out) over two live providers and a
// third that goes down for `down` seconds (its port counting connects) and comes back on the same
// port: connects per second and client at the dead address, and per client how soon after the
// restart the provider answered one of its calls.
int Dead(int clients, int down) {
  PeerProcess a, b;
  if (!a.ok() || !b.ok()) return 1;
  auto third = std::make_unique<peers::BraskPeer>();
  const int port = third->port();
  const std::string addr = third->addr();
  std::vector<std::shared_ptr<brask::client::Client>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(MakeClient("taddrs = \"dead@" + a.addr() + ";" + b.addr() + ";" + addr + "\"\n"));
    if (!cs.back()) return 1;
  }
  std::atomic<long> calls{0}, failed{0};
  std::mutex mu;
  SteadyClock::time_point restarted{};                              // guarded by mu
  std::vector<double> back(static_cast<std::size_t>(clients), -1);  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::jthread> ts;
  for (int i = 0; i < clients; ++i)
    for (int t = 0; t < 2; ++t)
      ts.emplace_back([&, i] {
        auto caller = brask::client::NewCaller(cs[static_cast<std::size_t>(i)]);
        while (!stop) {
          auto req = brask::client::NewReq();
          CallResult r = caller->Call("dead", "hello", req, 1s);
          calls.fetch_add(1);
          if (!Answered(r)) {
            failed.fetch_add(1);
            continue;
          }
          if (r.res.GetPeerIp().first != addr) continue;
          std::lock_guard lk(mu);
          auto& at = back[static_cast<std::size_t>(i)];
          if (restarted != SteadyClock::time_point{} && at < 0)
            at = Secs(SteadyClock::now() - restarted);
        }
      });
  std::this_thread::sleep_for(3s);
  third.reset();
  long connects = 0;
  {
    test::CountingPort dead(port);
    if (!dead.ok()) std::printf("the port could not be taken\n");
    std::this_thread::sleep_for(std::chrono::seconds(down));
    connects = dead.count();
  }
  {
    std::lock_guard lk(mu);
    third = std::make_unique<peers::BraskPeer>("127.0.0.1", port);
    restarted = SteadyClock::now();
  }
  base::Eventually(
      [&] {
        std::lock_guard lk(mu);
        return std::all_of(back.begin(), back.end(), [](double d) { return d >= 0; });
      },
      30s);
  stop = true;
  ts.clear();
  double most = 0;
  for (double d : back) most = std::max(most, d);
  std::printf(
      "dead provider: %d clients, down %d s: %ld connects at its port (%.2f a second per client); "
      "%ld calls, %ld failed; back at every client within %.2f s of its restart\n",
      clients, down, connects, static_cast<double>(connects) / down / clients, calls.load(),
      failed.load(), most);
  for (auto& c : cs) brask::client::DestroyClient(*c);
  return 0;
}

// A flood of pings beside a serial caller at a framework service with two request tasks.
int Pings(int seconds) {
  const std::string dir = NewDir();
  std::ofstream(dir + "/svc.toml") << "[log]\nlevel = \"warn\"\nfile = \"" << dir
                                   << "/svc.log\"\n[svc]\nhost = \"127.0.0.1\"\ncalltasks = 2\n"
                                   << "[trace]\nable = 0\n[mulvo]\nable = 0\n";
  test::ChildProcess::Options o;
  o.argv = test::TestsvcArgs(BRASK_TESTSVC_BIN, "0", dir + "/svc.toml", "http://x");
  o.cwd = dir;
  o.stdout_path = dir + "/out.txt";
  o.stderr_path = dir + "/err.txt";
  test::ChildProcess svc(o);
  std::string err, addr;
  base::Eventually(
      [&] {
        err = test::ReadFile(dir + "/err.txt");
        const std::size_t at = err.find("host2ip->ip:");
        const std::size_t comma = at == std::string::npos ? at : err.find(",port:", at);
        const std::size_t end = comma == std::string::npos ? comma : err.find('\n', comma);
        if (err.find("blocking for grpcserver.Serve") == std::string::npos ||
            end == std::string::npos)
          return svc.Ended();
        addr = err.substr(at + 12, comma - at - 12) + ":" + err.substr(comma + 6, end - comma - 6);
        return true;
      },
      60s);
  if (addr.empty()) {
    std::printf("the service does not serve:\n%s\n", err.c_str());
    return 1;
  }
  auto c = MakeClient("taddrs = \"pingsvc@" + addr + "\"\n");
  if (!c) return 1;
  std::atomic<bool> stop{false};
  std::atomic<long> pings{0}, pings_failed{0};
  std::vector<std::jthread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([&, t] {
      auto caller = brask::client::NewCaller(c);
      while (!stop) {
        auto req = brask::client::NewReq();
        if (t % 2) req.SetParam("probeOp", "sleep");
        pings.fetch_add(1);
        if (!Answered(caller->CallWithAddr("pingsvc", "ping", addr, req, 1s)))
          pings_failed.fetch_add(1);
      }
    });
  auto caller = brask::client::NewCaller(c);
  long calls = 0, busy = 0, failed = 0;
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end) {
    auto req = brask::client::NewReq();
    req.SetParam("ms", "5");
    CallResult r = caller->Call("pingsvc", "sleep", req, 1s);
    ++calls;
    if (!Answered(r)) {
      ++failed;
      if (r.err.text().find("server busy") != std::string::npos) ++busy;
    }
  }
  stop = true;
  flood.clear();
  std::printf(
      "pings beside a serial caller, 2 request tasks, %d s: %ld calls, %ld failed, %ld busy "
      "answers; %ld pings, %ld failed\n",
      seconds, calls, failed, busy, pings.load(), pings_failed.load());
  brask::client::DestroyClient(*c);
  return 0;
}

// Three providers down under back-to-back callers: the log's growth and the first answer after.
int Down(int seconds, int callers) {
  std::vector<std::unique_ptr<peers::BraskPeer>> peers;
  std::vector<int> ports;
  std::string list;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<peers::BraskPeer>());
    ports.push_back(peers.back()->port());
    list += (i ? ";" : "") + peers.back()->addr();
  }
  std::string log;
  auto c = MakeClient("taddrs = \"down@" + list + "\"\n", 0, {}, &log);
  if (!c) return 1;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failed{0};
  std::atomic<int64_t> first_answer_ns{-1};
  std::atomic<int64_t> restarted_ns{-1};
  auto since = [](SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t).count();
  };
  const auto t0 = SteadyClock::now();
  std::vector<std::jthread> ts;
  for (int t = 0; t < callers; ++t)
    ts.emplace_back([&] {
      auto caller = brask::client::NewCaller(c);
      while (!stop) {
        auto req = brask::client::NewReq();
        CallResult r = caller->Call("down", "hello", req, 1s);
        calls.fetch_add(1);
        if (!Answered(r)) {
          failed.fetch_add(1);
          continue;
        }
        int64_t none = -1;
        if (restarted_ns.load() >= 0)
          first_answer_ns.compare_exchange_strong(none, since(t0) - restarted_ns.load());
      }
    });
  std::this_thread::sleep_for(2s);
  const auto size_before = std::filesystem::file_size(log);
  const long failed_before = failed.load();
  for (auto& p : peers) p.reset();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long failed_down = failed.load() - failed_before;
  for (std::size_t i = 0; i < 3; ++i)
    peers[i] = std::make_unique<peers::BraskPeer>("127.0.0.1", ports[i]);
  restarted_ns = since(t0);
  base::Eventually([&] { return first_answer_ns.load() >= 0; }, 30s);
  stop = true;
  ts.clear();
  const auto size_after = std::filesystem::file_size(log);
  // The lines the outage wrote: the first, and the one that counts the most others left out.
  const std::string text = test::ReadFile(log).substr(size_before);
  std::string first = text.substr(0, text.find('\n')), counted;
  long most = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
    if (const std::size_t k = line.find("\"leftOut\":"); k != std::string::npos) {
      const long n = std::atol(line.c_str() + k + 10);
      if (n > most) {
        most = n;
        counted = line;
      }
    }
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  std::printf(
      "three providers down %d s, %d callers: %ld calls, %ld failed while down; the log grew "
      "%.3f MB (%zu lines); first answer %.3f s after the restart\n  first line: %s\n  the line "
      "counting the most left out: %s\n",
      seconds, callers, calls.load(), failed_down,
      static_cast<double>(size_after - size_before) / 1e6, lines,
      static_cast<double>(first_answer_ns.load()) / 1e9, first.c_str(), counted.c_str());
  brask::client::DestroyClient(*c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, long def) { return argc > i ? std::atol(argv[i]) : def; };
  if (what == "churn")
    return Churn(arg(2, 1000000), static_cast<int>(arg(3, 50)), static_cast<int>(arg(4, 100)));
  if (what == "closed") return Closed(static_cast<int>(arg(2, 1000)));
  if (what == "refused")
    return Refused(static_cast<int>(arg(2, 30)), static_cast<int>(arg(3, 200)));
  if (what == "slow") return Slow(static_cast<int>(arg(2, 30)));
  if (what == "refusing") return Refusing(static_cast<int>(arg(2, 120)), arg(3, 0) != 0);
  if (what == "zk") return Zk(static_cast<int>(arg(2, 10)), static_cast<int>(arg(3, 15)));
  if (what == "count")
    return Count(argc > 2 ? argv[2] : "rr", static_cast<int>(arg(3, 30)),
                 static_cast<int>(arg(4, 0)));
  if (what == "pings") return Pings(static_cast<int>(arg(2, 20)));
  if (what == "down") return Down(static_cast<int>(arg(2, 10)), static_cast<int>(arg(3, 8)));
  if (what == "rotation")
    return Rotation(argc > 2 ? argv[2] : "rr", static_cast<int>(arg(3, 200)),
                    static_cast<int>(arg(4, 30)));
  if (what == "dead") return Dead(static_cast<int>(arg(2, 20)), static_cast<int>(arg(3, 5)));
  if (what == "pool") {
    const std::string kind = argc > 2 ? argv[2] : "fresh";
    if (kind == "fresh")
      return Pool(kind, 0, static_cast<int>(arg(3, 30)), static_cast<int>(arg(4, 400)));
    return Pool(kind, static_cast<int>(arg(3, 100)), static_cast<int>(arg(4, 20)), 0);
  }
  std::fprintf(stderr,
               "usage: client_fault_probe "
               "churn|closed|refused|slow|refusing|zk|count|rotation|dead|pings|down [...]\n");
  return 2;
}
