// librulk.so and the configuration-centre SDK through a ZooKeeper outage, end to end: the test
// run's ZooKeeper behind a relay that stops relaying (as a stopped server) for longer than the
// session time-out, relays again, then refuses (as a killed server) and comes back on the same
// port with the same data. Afterwards a gateway registered under the router's path gets the
// library's reads, and a service registered through the SDK (tarvel_probe) is back under its
// path. Then the gateway list empties (the endpoints stay) and names a new gateway (it serves).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/eventually.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"
#include "rulk/src/rulk.h"
#include "test/support/zk_admin.h"
#include "test/support/child_process.h"
#include "test/support/tcp_relay.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string PathAnswer(const std::string& path) {
  return R"({"ret":0,"pathArray":[{"path":")" + path + R"(","needWatch":1}]})";
}

// A registration child of a gateway, as the gateways make them: address and 10 digits.
std::string Child(const peers::HbaseGateway& g, int n) {
  char seq[16];
  std::snprintf(seq, sizeof seq, "%010d", n);
  return g.address() + seq;
}

const HbaseKeys kCell{"tbl", "r", "fam", "qual"};

int Get() {
  void* buf = nullptr;
  int len = 0;
  const int rc = rulk_get(&kCell, &buf, &len, nullptr);
  rulk_get_free_buffer(&buf);
  return rc;
}

// Reads until the gateway has seen a read, within the limit.
bool Reaches(const peers::HbaseGateway& g, std::chrono::milliseconds limit) {
  return base::Eventually(
      [&] {
        Get();
        return !g.calls().empty();
      },
      limit);
}

TEST(RulkOutageTest, CentreFollowedAgainAfterZooKeeperOutage) {
  tarvel::testing::ZkAdmin admin;
  ASSERT_TRUE(admin.up());
  ::test::InTempDir dir;
  const std::string root = "/rulk_outage_" + std::to_string(::getpid());
  const std::string gw_path = root + "/gw";
  const std::string svc_path = root + "/svc";
  ASSERT_EQ(admin.Put(gw_path, ""), 0);
  ASSERT_EQ(admin.Put(svc_path, ""), 0);

  peers::companion::CompanionServer companion;
  companion.AddPath("/tarvel/v1/path/get.do");
  companion.AddPath("/tarvel/v1/update/feedback.do");
  companion.SetBodyAnswer("/tarvel/v1/path/get.do", R"("srv":"hbase")",
                          {200, PathAnswer(gw_path), {}});
  companion.SetBodyAnswer("/tarvel/v1/path/get.do", R"("srv":"svc")",
                          {200, PathAnswer(svc_path), {}});
  ASSERT_TRUE(companion.Start());
  const std::string http = "127.0.0.1:" + std::to_string(companion.port());

  test::TcpRelay relay(test::ZkPort());
  const std::string zk = "127.0.0.1:" + std::to_string(relay.port());
  peers::HbaseGateway first, second, third;
  for (auto* g : {&first, &second, &third}) g->SetCell("tbl", "r", "fam:qual", "v", 1);
  ASSERT_EQ(admin.Put(gw_path + "/" + Child(first, 1), ""), 0);

  // The library, and beside it a service registered through the SDK in its own process.
  std::ofstream("tarvel.cfg") << "zk_timeout=5000\n";
  std::ofstream("rulk.cfg") << "[logger]\nlevel = 63\n[rulk]\nservice_name = hbase\n"
                               "service_tag = t\nservice_http = "
                            << http << "\nservice_host = " << zk
                            << "\nasync_workers = 2\n[rpc]\nrecv_timeout = 1000\n";
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  ASSERT_EQ(Get(), 0);
  ASSERT_FALSE(first.calls().empty());
  ASSERT_EQ(::mkdir("probe", 0755), 0);
  std::ofstream("probe/tarvel.cfg") << "zk_timeout=5000\n";
  test::ChildProcess probe({{TARVEL_PROBE, "-zk", zk, "-http", http, "-o", "tarvel.cfg", "-s",
                             "svc", "-t", "t", "-l", "127.0.0.1:9999", "register", "watch"},
                            {},
                            dir.path() + "/probe",
                            dir.path() + "/probe.out",
                            dir.path() + "/probe.err"});
  auto registered = [&] {
    for (const std::string& c : admin.Children(svc_path)) {
      if (c.rfind("127.0.0.1:9999", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(base::Eventually([&] {
    return ReadFile("probe.out").find("nodes 0 127.0.0.1:9999") != std::string::npos;
  })) << ReadFile("probe.out")
      << ReadFile("probe.err");
  ASSERT_TRUE(registered());

  // Stopped: past the session time-out, the library's SDK takes its session as lost and fails
  // to make a new one (the probe alike); then the servers answer again.
  const std::string failed = "zkclient reInitialize fail with err:";
  const auto stopped = std::chrono::steady_clock::now();
  relay.Freeze();
  ASSERT_TRUE(base::Eventually(
      [&] {
        return ReadFile("log/libTarvel.log").find(failed) != std::string::npos &&
               ReadFile("probe/log/libTarvel.log").find(failed) != std::string::npos;
      },
      60s));
  std::printf("stopped for %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopped)
                                         .count()));
  relay.Up();
  // Killed and back on the same port: the sessions made meanwhile are resumed.
  const std::string success = "zkclient reInitialize success.";
  ASSERT_TRUE(base::Eventually(
      [&] { return ReadFile("log/libTarvel.log").find(success) != std::string::npos; }, 60s))
      << ReadFile("log/libTarvel.log");
  relay.Down();
  // The ZooKeeper client's lines about the lost connection reach the SDK's log.
  const std::size_t log_mark = ReadFile("log/libTarvel.log").size();
  ASSERT_TRUE(
      base::Eventually([&] { return ReadFile("log/libTarvel.log").size() > log_mark; }, 30s));
  relay.Up();

  // A new gateway in the list gets reads within 10 s; the SDK's service is back.
  const auto added = std::chrono::steady_clock::now();
  ASSERT_EQ(admin.Put(gw_path + "/" + Child(second, 2), ""), 0);
  ASSERT_TRUE(Reaches(second, 10s)) << ReadFile("log/libTarvel.log");
  std::printf("new gateway read after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - added)
                                         .count()));
  ASSERT_TRUE(base::Eventually(registered)) << ReadFile("probe/log/libTarvel.log");

  // An empty list keeps the endpoints; the next list replaces them.
  admin.Remove(gw_path + "/" + Child(first, 1));
  admin.Remove(gw_path + "/" + Child(second, 2));
  ASSERT_TRUE(base::Eventually([&] {
    return ReadFile("qorv.log").find("empty node list for hbase.t, endpoints kept.") !=
           std::string::npos;
  }));
  EXPECT_EQ(Get(), 0);
  ASSERT_EQ(admin.Put(gw_path + "/" + Child(third, 3), ""), 0);
  ASSERT_TRUE(Reaches(third, 10s));

  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_NE(ReadFile("probe.out").find("fini 0"), std::string::npos);
  EXPECT_EQ(rulk_uninitialize(), 0);
  admin.Remove(root);
}

}  // namespace
