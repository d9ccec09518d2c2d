// The service router over the real configuration-centre SDK: the test run's ZooKeeper (the
// gateways' registration children under the service path) and the centre's HTTP stand-in, with
// in-process stand-in gateways reached through the C entry points.
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "rulk/src/rulk.h"
#include "rulk/src/rulk_testing.h"
#include "tarvel/tarvel.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_zkcli.h"
#include "test/support/tcp_relay.h"
#include "test/support/zk_admin.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

using peers::HbaseGateway;
using rulk_testing::ReadFile;
using rulk_testing::WriteFile;

int Reads(const HbaseGateway& g) {
  int n = 0;
  for (const auto& c : g.calls()) n += c.method == "getRowWithColumns";
  return n;
}

int Get() {
  const HbaseKeys k{"tbl", "r", "f", "q"};
  void* buf = nullptr;
  int len = 0;
  const int st = rulk_get(&k, &buf, &len, nullptr);
  rulk_get_free_buffer(&buf);
  return st;
}

class CentreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rulk_testing::EnterScratchDir("rulk_centre"); }
  void SetUp() override {
    // The SDK keeps its start (and its hosts) across rulk_uninitialize: each case starts it anew.
    TarvelFini();
    tarvel::tarvel_hosts() = tarvel::TarvelHosts();
    ASSERT_TRUE(admin_.up());
    svc_ = "/rulk_centre_" + std::to_string(getpid()) + "/T/hbase";
    companion_.AddPath("/tarvel/v1/path/get.do");
    companion_.AddPath("/tarvel/v1/zkaddrs/query.do");
    companion_.AddPath("/tarvel/v1/update/feedback.do");
    companion_.SetBodyAnswer(
        "/tarvel/v1/path/get.do", "\"pathType\":2",
        {200, R"({"ret":0,"pathArray":[{"path":")" + svc_ + R"(","needWatch":1}]})", {}});
    ASSERT_TRUE(companion_.Start());
    for (auto* g : {&a_, &b_, &c_}) g->SetCell("tbl", "r", "f:q", "v", 1);
  }
  void TearDown() override {
    rulk_uninitialize();
    admin_.Remove("/rulk_centre_" + std::to_string(getpid()));
  }
  // A gateway's registration: "127.0.0.1:PORT" and ten sequence digits.
  std::string Child(const HbaseGateway& g, int seq) {
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010d", seq);
    return svc_ + "/" + g.address() + digits;
  }
  void Start(const std::string& http) {
    WriteFile(
        "rulk.cfg",
        "[logger]\nlevel = 63\n[rulk]\nservice_name = hbase\nservice_tag = t\nservice_http = " +
            http + "\nservice_host = " + (http.empty() ? "" : test::ZkServers()) +
            "\nasync_workers = 2\n");
  }

  tarvel::testing::ZkAdmin admin_;
  peers::companion::CompanionServer companion_;
  HbaseGateway a_, b_, c_;
  std::string svc_;
};

TEST_F(CentreTest, BalancerAndCacheFollowTheCentre) {
  ASSERT_EQ(admin_.Put(Child(a_, 1), Child(a_, 1)), 0);
  ASSERT_EQ(admin_.Put(Child(b_, 2), Child(b_, 2)), 0);
  std::remove("service.conf");
  Start("127.0.0.1:" + std::to_string(companion_.port()));
  rulk_testing::LogTail log;
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  const std::string started = log.Take();
  EXPECT_NE(started.find("TarvelRouter::init | TarvelGetSrvNodes success"), std::string::npos)
      << started;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Get(), 0);
  EXPECT_EQ(Reads(a_), 2);
  EXPECT_EQ(Reads(b_), 2);
  EXPECT_NE(ReadFile("service.conf").find(a_.address()), std::string::npos);

  // b's registration goes: once the watch fired, every call reaches a.
  admin_.Remove(Child(b_, 2));
  ASSERT_TRUE(base::Eventually([&] {
    const std::string cache = ReadFile("service.conf");
    return cache.find(b_.address()) == std::string::npos &&
           cache.find(a_.address()) != std::string::npos;
  })) << ReadFile("service.conf");
  const int b_before = Reads(b_);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Get(), 0);
  EXPECT_EQ(Reads(b_), b_before);

  // A registration for c adds it.
  ASSERT_EQ(admin_.Put(Child(c_, 3), Child(c_, 3)), 0);
  ASSERT_TRUE(base::Eventually(
      [&] { return ReadFile("service.conf").find(c_.address()) != std::string::npos; }));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Get(), 0);
  EXPECT_GE(Reads(c_), 1);
}

TEST_F(CentreTest, CentreDownAtStartServesTheCache) {
  WriteFile("service.conf", "[hbase]\nt = " + a_.address() + "\n");
  Start("127.0.0.1:1");  // nothing listens there, and no ZooKeeper list
  rulk_testing::LogTail log;
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  // The SDK starts without its HTTP hosts; asking them for the service's path fails.
  EXPECT_NE(log.Take().find("TarvelRouter::init | TarvelGetSrvNodes fail with err:"),
            std::string::npos);
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(Reads(a_), 1);
}

// ZooKeeper down when the library starts: the start serves the cache; the SDK keeps trying
// with its back-off, and once ZooKeeper is back the router follows the centre, a gateway
// registered then included.
TEST_F(CentreTest, StartDuringAZooKeeperOutageFollowsTheCentreOnceItIsBack) {
  using namespace std::chrono_literals;
  test::TcpRelay relay(test::ZkPort());
  relay.Down();
  struct Restore {  // the SDK's process-wide waits, put back however the test ends
    std::chrono::milliseconds wait = tarvel::tarvel_options().zk_connect_wait;
    std::chrono::milliseconds first = tarvel::tarvel_options().retry_first;
    std::chrono::milliseconds most = tarvel::tarvel_options().retry_max;
    ~Restore() {
      tarvel::tarvel_options().zk_connect_wait = wait;
      tarvel::tarvel_options().retry_first = first;
      tarvel::tarvel_options().retry_max = most;
    }
  } restore;
  tarvel::tarvel_options().zk_connect_wait = 300ms;
  tarvel::tarvel_options().retry_first = 100ms;
  tarvel::tarvel_options().retry_max = 400ms;
  WriteFile("service.conf", "[hbase]\nt = " + a_.address() + "\n");
  WriteFile("rulk.cfg",
            "[logger]\nlevel = 63\n[rulk]\nservice_name = hbase\nservice_tag = t\nservice_http = "
            "127.0.0.1:" +
                std::to_string(companion_.port()) + "\nservice_host = 127.0.0.1:" +
                std::to_string(relay.port()) + "\nasync_workers = 2\n");
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(Reads(a_), 1);

  relay.Up();
  ASSERT_EQ(admin_.Put(Child(b_, 1), Child(b_, 1)), 0);  // registered after ZooKeeper's return
  ASSERT_TRUE(base::Eventually([&] {
    return ReadFile("service.conf").find(b_.address()) != std::string::npos;
  })) << ReadFile("service.conf");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Get(), 0);
  EXPECT_GE(Reads(b_), 1);
  // Subscribed: the next change arrives too.
  ASSERT_EQ(admin_.Put(Child(c_, 2), Child(c_, 2)), 0);
  ASSERT_TRUE(base::Eventually(
      [&] { return ReadFile("service.conf").find(c_.address()) != std::string::npos; }));

  // A restart while ZooKeeper is down again gives the old handle back (ending its retries)
  // within its bound.
  relay.Down();
  rulk_uninitialize();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf(
      "restart during the outage: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 4s);
}

}  // namespace
