// client_probe against the shared brask_testsvc processes (fixture client_svcs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/eventually.h"
#include "test/support/child_process.h"
#include "test/support/temp_dir.h"
#include "tests/client_probe/svc_fixture.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace {

using namespace std::chrono_literals;

class Probe {
 public:
  // Runs client_probe with a configuration holding `section` for the client "cli". The client's
  // own address is not the services' host, so that no address is preferred as local.
  Probe(const std::string& section, std::vector<std::string> args) : dir_(tmp_.path()) {
    std::ofstream(dir_ + "/c.toml")
        << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << dir_
        << "/log.txt\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\n"
        << section;
    test::ChildProcess::Options o;
    o.argv = {CLIENT_PROBE_BIN, "-c", dir_ + "/c.toml", "-name", "cli"};
    for (auto& a : args) o.argv.push_back(a);
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    proc_ = std::make_unique<test::ChildProcess>(o);
  }
  ~Probe() { proc_.reset(); }
  int Wait() { return proc_->Wait(30s); }
  const std::string& dir() const { return dir_; }
  std::string out() const { return test::ReadFile(dir_ + "/out.txt"); }
  std::string err() const { return test::ReadFile(dir_ + "/err.txt"); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    std::istringstream in(out());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  const test::TempDir tmp_{"probe"};
  std::string dir_;
  std::unique_ptr<test::ChildProcess> proc_;
};

std::string Field(const std::string& line, const std::string& key) {
  std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

TEST(ClientProbeTest, RoundRobinAlternatesBetweenTwoServices) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_GE(svcs.size(), 2u);
  Probe p("taddrs = \"echo@" + svcs[0] + ";" + svcs[1] + "\"\n",
          {"call", "echo", "hello", "b=2", "a=1", "-n", "4", "addr", "x", "hi", svcs[2]});
  ASSERT_EQ(p.Wait(), 0) << p.err();
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 5u) << p.out();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(Field(lines[i], "code"), "0");
    EXPECT_EQ(Field(lines[i], "err"), "<nil>");
    EXPECT_NE(lines[i].find("params=a=1,b=2,op=hello,"), std::string::npos);
  }
  EXPECT_NE(Field(lines[0], "peer"), Field(lines[1], "peer"));
  EXPECT_EQ(Field(lines[0], "peer"), Field(lines[2], "peer"));
  EXPECT_EQ(Field(lines[1], "peer"), Field(lines[3], "peer"));
  EXPECT_EQ(Field(lines[4], "peer"), svcs[2]);
}

TEST(ClientProbeTest, PoolOfThreeIsThreeConnectionsAtTheServer) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_FALSE(svcs.empty());
  const std::string a = svcs[0];
  const int before = test::ServerConnections(a);
  // The second call sleeps at the server while the connections are counted.
  Probe p("conn-pool-size = 3\ntaddrs = \"echo@" + a + "\"\n",
          {"call", "echo", "hello", "call", "echo", "sleep", "ms=1500"});
  EXPECT_TRUE(base::Eventually([&] { return test::ServerConnections(a) - before == 3; }, 10s))
      << test::ServerConnections(a) - before;
  ASSERT_EQ(p.Wait(), 0) << p.err();
  EXPECT_EQ(p.Lines().size(), 2u) << p.out();
}

TEST(ClientProbeTest, RemoteBalancerNamesTheProvider) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_FALSE(svcs.empty());
  peers::BraskPeer lb;
  peers::Answer servers;
  servers.data = {svcs[1]};
  lb.Script("getServer", servers);
  Probe p("lb-mode = 2\ntaddrs = \"rlb@" + lb.addr() + "\"\n",
          {"-lb", "rlb", "-cat", "c1", "-ext", "uid=u7,cloud=k", "call", "echo", "hello"});
  ASSERT_EQ(p.Wait(), 0) << p.err();
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 1u) << p.out();
  EXPECT_EQ(Field(lines[0], "peer"), svcs[1]);
  ASSERT_EQ(lb.CallCount(), 1u);
  for (const char* want :
       {"\"uid\":\"u7\"", "\"cloud\":\"k\"", "\"router\":\"c1\"", "\"subsvc\":\"echo\""})
    EXPECT_NE(lb.Calls()[0].find(want), std::string::npos) << lb.Calls()[0];
}

TEST(ClientProbeTest, ProtectedAndParallelCalls) {
  auto svcs = test::FixtureSvcAddrs();
  ASSERT_FALSE(svcs.empty());
  Probe p("taddrs = \"echo@" + svcs[0] + "\"\n",
          {"-protect", "-parallel", "3", "call", "echo", "fail", "text=bad", "call", "echo", "hi"});
  ASSERT_EQ(p.Wait(), 0) << p.err();
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 6u) << p.out();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i], "code=7777 err=<nil> peer= params=fallback=fallback:bad");
  for (int i = 3; i < 6; ++i) EXPECT_EQ(Field(lines[i], "peer"), svcs[0]);
}

TEST(ClientProbeTest, TheCompanionPasswordIsMaskedInTheLog) {
  // Native mode (the URL is only recorded) and centre mode (the discovery client is made with it
  // and fails to reach it): the password is in no log line and no message.
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    Probe p("", {"-m", mode, "-u", "http://ops:S3cretPw@127.0.0.1:1", "hashaddr", "k", "svc"});
    p.Wait();
    const std::string log = test::ReadFile(p.dir() + "/log.txt");
    EXPECT_EQ(log.find("S3cretPw"), std::string::npos) << log;
    EXPECT_EQ(p.out().find("S3cretPw"), std::string::npos) << p.out();
    EXPECT_EQ(p.err().find("S3cretPw"), std::string::npos) << p.err();
    if (std::string(mode) == "0") {
      EXPECT_NE(log.find("url:http://ops:***@127.0.0.1:1"), std::string::npos) << log;
    }
  }
}

TEST(ClientProbeTest, BadUsageAndClientFailures) {
  Probe usage("", {"call", "svc"});
  EXPECT_EQ(usage.Wait(), 2);
  Probe unknown("", {"frobnicate"});
  EXPECT_EQ(unknown.Wait(), 2);
  Probe mode("lb-mode = 5\n", {"call", "svc", "op"});
  EXPECT_EQ(mode.Wait(), 1);
  EXPECT_NE(mode.err().find("new lb failed. check lb mode"), std::string::npos) << mode.err();
  Probe fails("", {"session", "3", "svc", "op", "h", "call", "svc", "op", "-n", "2"});
  ASSERT_EQ(fails.Wait(), 0) << fails.err();
  auto lines = fails.Lines();
  ASSERT_EQ(lines.size(), 3u) << fails.out();
  EXPECT_EQ(lines[0], "code=10139 err=Invaild Op Params peer= params=");
  EXPECT_EQ(lines[1], "code=10222 err=Pelkin: pelkin is nil peer= params=");
}

}  // namespace
