// A client in configuration mode 1 against the program's own ZooKeeper and the companion
// stand-in: its file comes from the centre and its providers are real brask_testsvc processes
// that register themselves as "echo". The restart case kills and resumes that ZooKeeper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/eventually.h"
#include "brask/client/caller.h"
#include "test/support/centre.h"
#include "test/support/child_process.h"
#include "test/support/temp_dir.h"
#include "test/support/testsvc_args.h"
#include "test/support/zk_server.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

class DiscoveryE2ETest : public test::CentreTest {
 protected:
  DiscoveryE2ETest() : CentreTest("client_disc") {}
};

// brask_testsvc registered as service "echo".
class EchoSvc {
 public:
  explicit EchoSvc(const std::string& url) {
    std::ofstream(dir_ + "/svc.toml")
        << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << dir_ << "/svc.log\"\n"
        << "[echo]\nhost = \"127.0.0.1\"\npelkin = 1\n[trace]\nable = 0\n[mulvo]\nable = 0\n";
    test::ChildProcess::Options o;
    o.argv = test::TestsvcArgs(BRASK_TESTSVC_PATH, "0", dir_ + "/svc.toml", url, "echo");
    o.cwd = dir_;
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    proc_ = std::make_unique<test::ChildProcess>(o);
  }
  ~EchoSvc() { proc_.reset(); }  // before its directory goes
  std::string err() const { return test::ReadFile(dir_ + "/err.txt"); }
  // The registered address, once registered.
  std::string WaitRegistered() {
    const std::string mark = "pelkinadapter.Register success. -> addr:";
    base::Eventually([&] { return err().find(mark) != std::string::npos || proc_->Ended(); }, 30s);
    const std::string e = err();
    std::size_t at = e.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return e.substr(at, e.find_first_of(",\n", at) - at);
  }
  void Stop() {
    proc_->Signal(SIGTERM);
    proc_->Wait(30s);
  }
  void Kill() { proc_->Kill(); }  // its registration stays until its session expires

 private:
  const test::TempDir tmp_{"client_echo"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<test::ChildProcess> proc_;
};

TEST_F(DiscoveryE2ETest, ProvidersComeAndGoThroughTheCentre) {
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_);
  const std::string url = companion.Url();
  const test::TempDir tmp("client_disc_cfg");
  const std::string& dir = tmp.path();
  Put(root_ + "/conf/cli.toml", "p1",
      "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" + dir +
          "/cli.log\"\n[trace]\nable = 0\n"
          "[cli]\nhost = \"127.0.0.2\"\nconn-timeout = 5000\n");
  EchoSvc one(url), two(url);
  const std::string a = one.WaitRegistered(), b = two.WaitRegistered();
  ASSERT_FALSE(a.empty()) << one.err();
  ASSERT_FALSE(b.empty()) << two.err();

  auto c =
      NewClient("cli", 1,
                {utils::WithCfgName("cli.toml"), utils::WithCfgPrj("p"), utils::WithCfgGroup("g"),
                 utils::WithCfgService("cli"), utils::WithCfgVersion("1.0"), utils::WithCfgURL(url),
                 utils::WithCfgCachePath(dir)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(*(*c)->Cfg()->GetInt("cli", "conn-timeout"), 5000);  // the centre's file
  auto caller = NewCaller(*c);
  std::vector<std::string> peers;
  for (int i = 0; i < 4; ++i) {
    auto req = NewReq();
    CallResult r = caller->Call("echo", "hello", req, 5s);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    peers.push_back(r.res.GetPeerIp().first);
  }
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()), (std::set<std::string>{a, b}));
  EXPECT_NE(peers[0], peers[1]);
  EXPECT_EQ(peers[0], peers[2]);

  one.Stop();  // deregisters at shutdown
  ASSERT_TRUE(base::Eventually(
      [&] {
        auto srv = caller->GetSrv("echo");
        return srv.ok() && *srv == std::vector<std::string>{b};
      },
      30s));
  for (int i = 0; i < 4; ++i) {
    auto req = NewReq();
    CallResult r = caller->Call("echo", "hello", req, 5s);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.res.GetPeerIp().first, b);
  }
  // A service nobody provides: the discovery client's answer, and nothing cached.
  auto req = NewReq();
  CallResult none = caller->Call("nobody", "hello", req, 1s);
  EXPECT_FALSE(none.err.ok());
  DestroyClient(**c);
}

TEST_F(DiscoveryE2ETest, AKilledProviderStillRegisteredIsSetAside) {
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_);
  const std::string url = companion.Url();
  const test::TempDir tmp("client_disc_kill");
  const std::string& dir = tmp.path();
  Put(root_ + "/conf/cli.toml", "p1",
      "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" + dir +
          "/cli.log\"\n[trace]\nable = 0\n"
          "[cli]\nhost = \"127.0.0.2\"\n");
  EchoSvc one(url), two(url);
  const std::string a = one.WaitRegistered(), b = two.WaitRegistered();
  ASSERT_FALSE(a.empty()) << one.err();
  ASSERT_FALSE(b.empty()) << two.err();
  auto c =
      NewClient("cli", 1,
                {utils::WithCfgName("cli.toml"), utils::WithCfgPrj("p"), utils::WithCfgGroup("g"),
                 utils::WithCfgService("cli"), utils::WithCfgVersion("1.0"), utils::WithCfgURL(url),
                 utils::WithCfgCachePath(dir)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto caller = NewCaller(*c);
  caller->WithRetry(1);
  auto call = [&] {
    auto req = NewReq();
    const auto start = std::chrono::steady_clock::now();
    CallResult r = caller->Call("echo", "hello", req, 1s);
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(call().first.err.ok());
  one.Kill();  // discovery still names it
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto [r, took] = call();
    EXPECT_LE(took, 2500ms);  // a call that dialled the dead address per attempt took 4 s
    if (r.err.ok()) {
      ++answered;
      EXPECT_EQ(r.res.GetPeerIp().first, b);
    }
  }
  EXPECT_GE(answered, 17);
  // A provider that comes up again is called again.
  EchoSvc three(url);
  const std::string d = three.WaitRegistered();
  ASSERT_FALSE(d.empty()) << three.err();
  EXPECT_TRUE(base::Eventually(
      [&] {
        auto [r, took] = call();
        return r.err.ok() && r.res.GetPeerIp().first == d;
      },
      30s));
  DestroyClient(**c);
}

// The program's ZooKeeper (its own, from the fixture client_own_zk) killed like a crash and
// resumed on its port with its data; resumed at the latest when the case ends, for the cases
// after it.
class ZkRestarts {
 public:
  ~ZkRestarts() {
    if (down_) Run("resume");
  }
  bool Kill() { return down_ = Run("kill"); }
  bool Resume() {
    down_ = !Run("resume");
    return !down_;
  }

 private:
  static bool Run(const std::string& cmd) {
    const char* dir = std::getenv("PELKIN_ZK_DIR");
    if (!dir) return false;
    const test::TempDir out("client_zk_cmd");
    test::ChildProcess::Options o;
    o.argv = {ZK_TEST_SERVER_PATH, cmd, dir};
    o.stdout_path = out.path() + "/out.txt";
    o.stderr_path = out.path() + "/err.txt";
    test::ChildProcess p(o);
    return p.Wait(120s) == 0;
  }
  bool down_ = false;
};

// The discovery store killed and resumed while two registered providers serve: a serial caller
// sees no failed call before, during or after, however the providers' nodes vanish and come
// back meanwhile (the client keeps the last list while its providers answer), and a provider
// registered afterwards gets calls.
TEST(DiscoveryRestartTest, ZooKeeperRestartsLeaveNoCallWithoutAProvider) {
  ZkRestarts zk;
  // A root of this run's own: providers killed by an earlier run of the case stay registered
  // until their sessions expire.
  const std::string root = "/client_zk_restart_" + std::to_string(getpid());
  test::Companion companion(test::ZkServers(), root + "/conf", root);
  const std::string url = companion.Url();
  EchoSvc one(url), two(url);
  const std::string a = one.WaitRegistered(), b = two.WaitRegistered();
  ASSERT_FALSE(a.empty()) << one.err();
  ASSERT_FALSE(b.empty()) << two.err();
  const test::TempDir tmp("client_zk_restart");
  const std::string& dir = tmp.path();
  const std::string path = dir + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << dir
                      << "/cli.log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\n";
  // Mode 2: the file is local, the providers come from discovery.
  auto c = NewClient("cli", 2,
                     {utils::WithCfgName(path), utils::WithCfgPrj("p"), utils::WithCfgGroup("g"),
                      utils::WithCfgService("cli"), utils::WithCfgVersion("1.0"),
                      utils::WithCfgURL(url), utils::WithCfgCachePath(dir)});
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto caller = NewCaller(*c);
  std::set<std::string> peers;
  auto calls = [&](int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      auto req = NewReq();
      CallResult r = caller->Call("echo", "hello", req, 1s);
      if (r.err.ok() && r.code == 0) {
        peers.insert(r.res.GetPeerIp().first);
      } else if (failed++ == 0) {
        ADD_FAILURE() << "call " << i << ": " << r.code << " " << r.err.text();
      }
    }
    return failed;
  };
  EXPECT_EQ(calls(20), 0);
  EXPECT_EQ(peers, (std::set<std::string>{a, b}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(zk.Kill());
    EXPECT_EQ(calls(300), 0);  // down
    ASSERT_TRUE(zk.Resume());
    // Back: the providers' sessions come back and their nodes are made again meanwhile.
    EXPECT_EQ(calls(1500), 0);
  }
  // A provider registered after the restarts is called.
  EchoSvc three(url);
  const std::string d = three.WaitRegistered();
  ASSERT_FALSE(d.empty()) << three.err();
  const auto registered = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Eventually(
      [&] {
        calls(1);
        return peers.count(d) > 0;
      },
      30s));
  std::printf(
      "after three restarts: the new provider's first call %lld ms after its registration\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - registered)
                                 .count()));
  DestroyClient(**c);
}

}  // namespace
}  // namespace brask::client
