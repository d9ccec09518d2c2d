// End to end: vemor with section lb on publishes its alive nodes in a real ZooKeeper (the
// pelkin_zk fixture) and keeps their counts up to date; no Redis server is needed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include "test/support/child_process.h"
#include "test/support/tcp_relay.h"
#include "test/support/status_file.h"
#include "test/support/zk_server.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/eventually.h"
#include "lb_client.pb.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"
#include "test/support/temp_dir.h"
#include "test/support/testsvc_args.h"

namespace vemor::e2e {
namespace {

std::string Servers() { return test::ZkServers(); }

// A reading session of the test.
class Reader {
 public:
  Reader() {
    zh_ = zookeeper_init(Servers().c_str(), &Reader::Watcher, 10000, nullptr, this, 0);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return up_; });  // a loaded machine can make the connect slow
  }
  ~Reader() { zookeeper_close(zh_); }
  // The alive node's report; false while it is missing.
  bool Report(const std::string& path, lbClientPb::lbReport* r) {
    std::string buf(1 << 16, '\0');
    int len = static_cast<int>(buf.size());
    if (zoo_get(zh_, path.c_str(), 0, buf.data(), &len, nullptr) != ZOK) return false;
    buf.resize(len < 0 ? 0 : len);
    return r->ParseFromString(buf);
  }

 private:
  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Reader*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lk(self->mu_);
    self->up_ = state == ZOO_CONNECTED_STATE;
    self->cv_.notify_all();
  }
  zhandle_t* zh_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

std::string LbSection(const std::string& root, const std::string& zk = Servers(),
                      const std::string& subs = "\"s1\", \"s2\"") {
  return "[lb]\nable = 1\nlbStrategy = 0\nzkList = [\"" + zk + "\"]\nroot = \"" + root +
         "\"\nrouterType = \"vemor\"\nsubRouterTypes = [" + subs +
         "]\n"
         "redisHost = \"127.0.0.1:1\"\nredisPasswd = \"do-not-show\"\n";
}

protocol::LoaderInput Stream(const std::string& status) {
  protocol::LoaderInput in;
  in.serviceId = "s1";
  in.state = protocol::LoaderInput::STREAM;
  in.pl.push_back(TextItem("text", "frame", status));
  in.expect.push_back(TextResult());
  return in;
}

// The usual command line with a companion URL that carries a password.
std::vector<std::string> ArgsWithPassword() {
  auto args = StartArgs();
  args.back() = "http://ops:pw-do-not-show@127.0.0.1:1";
  return args;
}

TEST(VemorLbE2E, AliveNodesCarryTheCapacityAndFollowSessions) {
  VemorProcess p(TestConfig(2, LbSection("lbe2e")), ArgsWithPassword());
  ASSERT_TRUE(p.WaitServing()) << p.err() << p.out();
  std::string phase;
  ASSERT_TRUE(
      base::Eventually([&] { return ReadFile("/brask_status/recording") == "brask_done"; }));
  const std::string err = p.err();
  EXPECT_NE(err.find("lbClient.Init success. -> lbClient:{svc:" + p.addr()), std::string::npos)
      << err;
  EXPECT_EQ(err.find("do-not-show"), std::string::npos);

  Reader zk;
  for (const char* sub : {"s1", "s2"}) {
    SCOPED_TRACE(sub);
    lbClientPb::lbReport r;
    ASSERT_TRUE(base::Eventually(
        [&] { return zk.Report("/lbe2e/vemor/" + std::string(sub) + "/" + p.addr(), &r); }));
    EXPECT_EQ(r.addr(), p.addr());
    EXPECT_EQ(r.totalinst(), 2);
    EXPECT_EQ(r.idleinst(), 2);
    EXPECT_EQ(r.bestinst(), 2);
    ASSERT_TRUE(r.param().contains("bc"));
    EXPECT_NE(r.param().at("bc").find("\"Service\":\"aiservice\""), std::string::npos);
    // Any ZooKeeper client may read the node: the companion password is masked.
    EXPECT_NE(r.param().at("bc").find("\"CompanionUrl\":\"http://ops:***@127.0.0.1:1\""),
              std::string::npos)
        << r.param().at("bc");
    EXPECT_EQ(r.SerializeAsString().find("pw-do-not-show"), std::string::npos);
  }

  brask::utils::ResData res;
  ASSERT_TRUE(p.Call(Request("AIIn", "lb-h1", "1", Stream("0").Encode()), &res).ok());
  EXPECT_TRUE(base::Eventually([&] {
    lbClientPb::lbReport r;
    return zk.Report("/lbe2e/vemor/s1/" + p.addr(), &r) && r.idleinst() == 1;
  }));
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// SIGTERM with a session open: the session manager logs out (both alive nodes go) within 6 s of
// the signal, before it waits for the session to end, and the nodes stay gone while it waits
// (longer than the 5 s in which the watch task would make them again).
TEST(VemorLbE2E, StopLogsOutBeforeTheSessionDrains) {
  VemorProcess p(TestConfig(2, LbSection("lbstop")), StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.err() << p.out();
  ASSERT_TRUE(base::Eventually([] { return ReadFile("/brask_status/recording") == "brask_done"; }))
      << p.err();
  Reader zk;
  const std::vector<std::string> nodes = {"/lbstop/vemor/s1/" + p.addr(),
                                          "/lbstop/vemor/s2/" + p.addr()};
  auto any_node = [&] {
    lbClientPb::lbReport r;
    for (const auto& n : nodes)
      if (zk.Report(n, &r)) return true;
    return false;
  };
  auto all_nodes = [&] {
    lbClientPb::lbReport r;
    for (const auto& n : nodes)
      if (!zk.Report(n, &r)) return false;
    return true;
  };
  ASSERT_TRUE(base::Eventually(all_nodes)) << p.err();
  brask::utils::ResData res;
  ASSERT_TRUE(p.Call(Request("AIIn", "lb-stop", "1", Stream("0").Encode()), &res).ok());
  ASSERT_EQ(res.Code, 0) << res.ErrorInfo;

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_TRUE(base::Eventually([&] { return !any_node(); }, 10s)) << p.err() << p.log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s) << p.log();

  // The drain polls every 100 ms: 60 rounds are over 6 s of it.
  bool back = false;
  ASSERT_TRUE(base::Eventually(
      [&] {
        back = back || any_node();
        return back || Count(p.log(), "sessionManager wait") >= 60;
      },
      30s))
      << p.log();
  EXPECT_FALSE(back) << "an alive node came back during the drain";
  EXPECT_EQ(p.log().find("s.LoginOut fail"), std::string::npos) << p.log();

  // The session ends: the drain is over and the stop completes.
  ASSERT_TRUE(
      p.Call(Request("AIExcp", "lb-stop", "", protocol::LoaderInput().Encode()), &res).ok());
  EXPECT_EQ(p.Wait(30s), 0) << p.err();
  EXPECT_NE(p.log().find("sessionManager exit"), std::string::npos);
}

// SIGTERM while the start waits for ZooKeeper to log in (ZooKeeper refuses connections, or takes
// them and answers nothing): the log-in gives up on the stop and the process ends within 15 s with
// status 0, as a stop after the start does (its own attempts would take 30 s).
TEST(VemorLbE2E, StopDuringAStartThatWaitsForZooKeeper) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "silent");
    test::TcpRelay proxy(test::ZkPort());
    if (refused) {
      proxy.Down();
    } else {
      proxy.Freeze();
    }
    VemorProcess p(TestConfig(2, LbSection("lbstart", "127.0.0.1:" + std::to_string(proxy.port()))),
                   StartArgs());
    ASSERT_TRUE(p.WaitOut("has no session yet")) << p.out() << p.err();
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), 0) << p.err() << p.out();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
    EXPECT_NE(p.err().find("the start is not complete, shutdown deferred until it is"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("s.reporter.Login fail"), std::string::npos) << p.err();
  }
}

// brask_testsvc with the QPS limiter logs in while it starts and logs out when it stops.
TEST(VemorLbE2E, QpsLimiterLogsInAtStartAndOutAtShutdown) {
  const ::test::TempDir tmp("lb_e2e_testsvc");
  const std::string dir = tmp.path();
  std::ofstream(dir + "/svc.toml")
      << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << dir << "/svc.log\"\n"
      << "[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n"
      << "[fc]\nable = 1\nrouter = \"qpsLimiter\"\nmax = 5\nbest = 4\n"
      << LbSection("lbqps");
  std::vector<std::string> args =
      test::TestsvcArgs(BRASK_TESTSVC_PATH, "0", dir + "/svc.toml", "http://x");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  Reader zk;
  std::string node;
  ASSERT_TRUE(base::Eventually([&] {
    const std::string e = ReadFile(dir + "/err.txt");
    const auto at = e.find("lbClient.Init success. -> lbClient:{svc:");
    if (at == std::string::npos) return false;
    node = e.substr(at + 40, e.find(' ', at + 40) - at - 40);
    return true;
  })) << ReadFile(dir + "/err.txt");
  lbClientPb::lbReport r;
  EXPECT_TRUE(base::Eventually([&] { return zk.Report("/lbqps/vemor/s2/" + node, &r); }))
      << ReadFile(dir + "/err.txt");
  EXPECT_EQ(r.totalinst(), 5);
  EXPECT_EQ(r.bestinst(), 4);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(zk.Report("/lbqps/vemor/s1/" + node, &r));
  EXPECT_FALSE(zk.Report("/lbqps/vemor/s2/" + node, &r));
}

// ZooKeeper stopped (it keeps the connections and answers nothing) or killed while
// brask_testsvc serves with three sub-router types: SIGTERM still ends the process with status 0
// well within its bound; the logout gives up at the stop's shared deadline, is skipped without a
// session, or fails at once when its own request is the first to see the loss.
TEST(VemorLbE2E, StopEndsWithinItsBoundWhenZooKeeperIsAway) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    const ::test::TempDir tmp("lb_e2e_away");
    const std::string dir = tmp.path();
    test::TcpRelay proxy(test::ZkPort());
    const std::string root = std::string("lbaway") + (killed ? "k" : "s");
    std::ofstream(dir + "/svc.toml")
        << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << dir << "/svc.log\"\n"
        << "[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n"
        << "[fc]\nable = 1\nrouter = \"qpsLimiter\"\nmax = 5\nbest = 4\n"
        << LbSection(root, "127.0.0.1:" + std::to_string(proxy.port()), "\"s1\", \"s2\", \"s3\"");
    test::ChildProcess::Options o;
    o.argv = test::TestsvcArgs(BRASK_TESTSVC_PATH, "0", dir + "/svc.toml", "http://x");
    o.stdout_path = dir + "/out.txt";
    o.stderr_path = dir + "/err.txt";
    // The first round's process left "brask_done" in the phase file: this round waits for its own.
    test::ClearStatusFile();
    test::ChildProcess svc(o);
    Reader zk;
    std::string node;
    // The log-in waits on a ZooKeeper connection, which a loaded machine can make slow.
    ASSERT_TRUE(base::Eventually(
        [&] {
          const std::string e = ReadFile(dir + "/err.txt");
          const auto at = e.find("lbClient.Init success. -> lbClient:{svc:");
          if (at == std::string::npos) return false;
          node = e.substr(at + 40, e.find(' ', at + 40) - at - 40);
          return true;
        },
        60s))
        << ReadFile(dir + "/err.txt");
    lbClientPb::lbReport r;
    ASSERT_TRUE(
        base::Eventually([&] { return zk.Report("/" + root + "/vemor/s3/" + node, &r); }, 60s))
        << ReadFile(dir + "/err.txt");
    // The stop under test is that of a started service: its start has ended.
    ASSERT_TRUE(base::Eventually([] { return ReadFile(test::kStatusFile) == "brask_done"; }, 60s))
        << ReadFile(dir + "/err.txt");

    if (killed) {
      proxy.Down();
    } else {
      proxy.Freeze();
    }
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.Wait(15s), 0) << ReadFile(dir + "/err.txt") << ReadFile(dir + "/out.txt");
  }
}

}  // namespace
}  // namespace vemor::e2e
