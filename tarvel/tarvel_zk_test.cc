// The ZooKeeper client and the C API against the test run's ZooKeeper and the companion
// stand-in (the centre's HTTP service); the tests make the centre's nodes themselves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/eventually.h"
#include "tarvel/tarvel.h"
#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_http.h"
#include "tarvel/tarvel_service.h"
#include "tarvel/centre_test_util.h"
#include "tarvel/session_relay_test_util.h"
#include "tarvel/tarvel_test_util.h"
#include "tarvel/tarvel_zkcli_testing.h"
#include "tarvel/tarvel_util.h"
#include "test/support/zk_admin.h"
#include "tarvel/tarvel_zkcli.h"
#include "test/support/tcp_relay.h"
#include "test/support/zk_expire.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RefusingPort;
using testing::SdkCaseDir;
using testing::SessionRelay;
using testing::ZkAdmin;
using Strings = std::vector<std::string>;

using testing::kPathGet;
using testing::kZooQuery;

std::string Root() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/tarvel_") + info->test_suite_name() + "_" + info->name() + "_" +
         std::to_string(::getpid());
}

bool EndsWithTenDigits(const std::string& s, const std::string& prefix) {
  if (s.size() != prefix.size() + 10 || s.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string PathAnswer(const std::string& path, int watch) {
  return R"({"ret":0,"pathArray":[{"path":")" + path + R"(","needWatch":)" + std::to_string(watch) +
         "}]}";
}

class ZkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin_.up());
    root_ = Root();
    saved_wait_ = tarvel_options().zk_connect_wait;
    TEST_ClearZooLogLimit();  // the library's lines of earlier tests are not this
                              // one's
  }
  void TearDown() override {
    admin_.Remove(root_);
    tarvel_options().zk_connect_wait = saved_wait_;
  }
  SdkCaseDir dir_;
  testing::SdkLogFile log_{dir_.path()};
  ZkAdmin admin_;
  std::string root_;
  std::chrono::milliseconds saved_wait_;
};

TEST_F(ZkClientTest, NodesDataAndChildren) {
  Tarvelzkcli cli;
  ASSERT_EQ(cli.init(test::ZkServers(), 4000), 0);
  const auto session = TEST_Peer::SessionCredentials(cli);
  ASSERT_EQ(cli.init(test::ZkServers(), 4000), 0);  // no second session
  EXPECT_EQ(TEST_Peer::SessionCredentials(cli), session);

  ASSERT_EQ(admin_.Put(root_ + "/svc", ""), 0);
  std::string first;
  std::string second;
  ASSERT_EQ(cli.createNode(root_ + "/svc/a:1", "v", 1, first), 0);
  ASSERT_EQ(cli.createNode(root_ + "/svc/a:1", "v", 1, second), 0);
  EXPECT_TRUE(EndsWithTenDigits(first, root_ + "/svc/a:1")) << first;
  EXPECT_TRUE(EndsWithTenDigits(second, root_ + "/svc/a:1")) << second;
  EXPECT_LT(first, second);
  EXPECT_EQ(admin_.Get(first), "v");
  ASSERT_EQ(admin_.Put(root_ + "/svc/short_name", ""), 0);  // exactly 10 characters
  Strings children;
  ASSERT_EQ(cli.getChildren(root_ + "/svc", children, false), 0);
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (Strings{"a:1", "short_name"}));
  EXPECT_EQ(log_.count("[WAN] Tarvelzkcli::getChildren | invalid ZOO_SEQUENCE child:short_name"),
            1);
  // A long created name is deleted whole.
  const std::string long_name(300, 'n');
  std::string created;
  ASSERT_EQ(cli.createNode(root_ + "/svc/" + long_name, "", 0, created), 0);
  EXPECT_TRUE(EndsWithTenDigits(created, root_ + "/svc/" + long_name));
  EXPECT_EQ(cli.deleteNode(created, -1), 0);
  EXPECT_EQ(cli.deleteNode(first, -1), 0);
  EXPECT_EQ(cli.deleteNode(first, -1), 0);  // no node: success
  EXPECT_EQ(cli.getChildren(root_ + "/none", children, false), ZNONODE);

  ASSERT_EQ(admin_.Put(root_ + "/big", std::string(30000, 'd')), 0);
  std::string buf(10240, '\0');
  int len = 10240;
  EXPECT_EQ(cli.getNodeVal(root_ + "/big", buf.data(), &len, false), kTarvelBufferSmall);
  EXPECT_EQ(len, 30000);
  buf.assign(30000, '\0');
  EXPECT_EQ(cli.getNodeVal(root_ + "/big", buf.data(), &len, false), 0);
  EXPECT_EQ(buf, std::string(30000, 'd'));
  ASSERT_EQ(admin_.PutEmpty(root_ + "/empty"), 0);
  len = 16;
  EXPECT_EQ(cli.getNodeVal(root_ + "/empty", buf.data(), &len, false), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(cli.getNodeVal(root_ + "/empty", nullptr, &len, false), kTarvelBadArgument);

  EXPECT_EQ(cli.fini(), 0);
  EXPECT_EQ(cli.fini(), kTarvelNotStarted);
  EXPECT_EQ(cli.getChildren(root_ + "/svc", children, false), kTarvelNotStarted);
  EXPECT_EQ(cli.createNode(root_ + "/svc/x", "", 0, created), kTarvelNotStarted);
  // The ZooKeeper library's own lines of the handle went to the SDK log at their level.
  EXPECT_GE(log_.count("[INF] Tarvelzkcli::zoo | ZOO_INFO@"), 1);
}

struct Seen {
  std::mutex mu;
  Strings paths;
  Tarvelzkcli* cli = nullptr;
};

int RecordAndRewatch(const char* path, int kind, void* ctx) {
  auto* seen = static_cast<Seen*>(ctx);
  // Taking the client's watch lock here would deadlock if callbacks ran under it.
  seen->cli->setWatcher(path, kind, &RecordAndRewatch, ctx);
  std::lock_guard lk(seen->mu);
  seen->paths.push_back(std::string(path) + "#" + std::to_string(kind));
  if (seen->paths.size() == 1) throw std::runtime_error("callback failure");
  return 0;
}

TEST_F(ZkClientTest, WatchCallbacksRunOutsideTheLock) {
  Tarvelzkcli cli;
  ASSERT_EQ(cli.init(test::ZkServers(), 4000), 0);
  ASSERT_EQ(admin_.Put(root_ + "/w", "0"), 0);
  Seen seen;
  seen.cli = &cli;
  ASSERT_EQ(cli.setWatcher((root_ + "/w").c_str(), 1, &RecordAndRewatch, &seen), 0);
  ASSERT_EQ(cli.setWatcher((root_ + "/w").c_str(), 0, &RecordAndRewatch, &seen), 0);
  EXPECT_EQ(cli.setWatcher(nullptr, 0, &RecordAndRewatch, &seen), kTarvelBadArgument);
  Strings children;
  ASSERT_EQ(cli.getChildren(root_ + "/w", children, true), 0);
  ASSERT_EQ(admin_.Put(root_ + "/w/c", ""), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.paths.size() == 1;
  }));
  char buf[8];
  int len = sizeof buf;
  ASSERT_EQ(cli.getNodeVal(root_ + "/w", buf, &len, true), 0);
  ASSERT_EQ(admin_.Put(root_ + "/w", "1"), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.paths.size() == 2;
  }));
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.paths, (Strings{root_ + "/w#1", root_ + "/w#0"}));
  EXPECT_EQ(log_.count("[ERR] Tarvelzkcli::watchHandler | callback threw: callback failure"), 1);
}

TEST_F(ZkClientTest, UnreachableEnsembleFailsAfterTheWait) {
  tarvel_options().zk_connect_wait = 300ms;
  Tarvelzkcli cli;
  EXPECT_EQ(cli.init("127.0.0.1:" + std::to_string(RefusingPort()), 4000), ETIMEDOUT);
  EXPECT_FALSE(cli.initialized());
  EXPECT_EQ(log_.count("[ERR] Tarvelzkcli::init | wait zoo connected fail with err:110, "
                       "waitTime:300"),
            1);
}

// ---- the C API ----

struct NodesSeen {
  std::mutex mu;
  std::vector<std::string> calls;  // "name tag a,b,..."
};

int RecordNodes(const std::string& name, const std::string& tag, const Strings& nodes, void* ctx) {
  auto* seen = static_cast<NodesSeen*>(ctx);
  std::string line = name + " " + tag + " ";
  Strings sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) line += (i ? "," : "") + sorted[i];
  std::lock_guard lk(seen->mu);
  seen->calls.push_back(line);
  return 0;
}

int ThrowingNodes(const std::string&, const std::string&, const Strings&, void*) {
  throw std::runtime_error("app failure");
}

// A start during an outage, or a session lost in one, is tried again after the recovery's
// back-off waits, each try waiting up to the connect wait for a session. With the client's own
// settings, ZooKeeper serving again after any outage is followed within 20 s, with a few tries a
// minute (each writes at most one line).
TEST(ZkRetryTest, CappedBackOffFollowsAnyOutageSoon) {
  const TarvelOptions o;  // the defaults, not a test's
  ASSERT_EQ(o.retry_first, 1000ms);
  ASSERT_EQ(o.retry_max, 10000ms);
  const auto connect_wait = o.zk_connect_wait;
  ASSERT_EQ(connect_wait, 3000ms);
  for (std::chrono::seconds outage = 1s; outage <= 600s; outage += 1s) {
    SCOPED_TRACE(outage.count());
    base::FakeClock clock;
    const auto up = clock.Now() + outage;
    base::Backoff backoff(o.retry_first, o.retry_max);
    int tries = 0, tries_in_first_minute = 0;
    for (;;) {
      ++tries;
      if (clock.Now() - (up - outage) < 60s) ++tries_in_first_minute;
      if (clock.Now() + connect_wait >= up) break;  // the session comes within this try's wait
      clock.Advance(connect_wait);
      clock.Advance(backoff.Failed(clock.Now()));
    }
    const auto followed = std::max(clock.Now(), up);
    EXPECT_LE(followed - up, 20s);
    EXPECT_LE(tries_in_first_minute, 10);
  }
  // A success starts the waits from the first again.
  base::Backoff backoff(o.retry_first, o.retry_max);
  const auto now = base::FakeClock().Now();
  for (int i = 0; i < 6; ++i) backoff.Failed(now);
  EXPECT_EQ(backoff.Failed(now), 10000ms);
  backoff.Succeeded();
  EXPECT_EQ(backoff.Failed(now), 1000ms);
  EXPECT_EQ(backoff.Failed(now), 2000ms);
}

class ApiTest : public testing::CentreFixture {
 protected:
  void ServicePath(const std::string& path, int watch) {
    ASSERT_EQ(admin_.Put(path, ""), 0);
    companion_.SetBodyAnswer(kPathGet, "\"pathType\":2", {200, PathAnswer(path, watch), {}});
  }
};

TEST_F(ApiTest, InitOnceAndEveryExportAfterFini) {
  testing::WriteFile("tarvel.cfg", "zk_timeout=4000\n");
  ASSERT_EQ(TarvelInit(test::ZkServers(), http_, "tarvel.cfg"), 0);
  testing::WriteFile("tarvel.cfg", "zk_timeout 4000\n");  // not read again
  EXPECT_EQ(TarvelInit(test::ZkServers(), http_, "tarvel.cfg"), 0);
  EXPECT_EQ(tarvel_options().zk_timeout, 4000);
  const std::string log = SdkLog();
  EXPECT_NE(log.find("[CRT][Px"), std::string::npos);
  EXPECT_NE(log.find("] TarvelInit\n"), std::string::npos);
  EXPECT_NE(log.find("] TarvelInit | zooHost:" + test::ZkServers() + "\n"), std::string::npos);
  EXPECT_NE(log.find("] TarvelInit | httpHost:" + http_ + "\n"), std::string::npos);
  TarvelHandle h = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(TarveldeAlloc(h), 0);

  EXPECT_EQ(TarvelFini(), 0);
  EXPECT_EQ(TarvelFini(), kTarvelNotStarted);
  EXPECT_EQ(TarvelAlloc("svc", "", "t"), nullptr);
  Strings nodes{"stale"};
  EXPECT_EQ(TarvelGetSrvNodes(nullptr, "svc", "t", nodes), kTarvelNotStarted);
  EXPECT_EQ(TarvelRegister(nullptr), kTarvelNotStarted);
  EXPECT_EQ(TarveldisRegister(nullptr), kTarvelNotStarted);
  EXPECT_EQ(TarvelNodesHandler(nullptr, nullptr, nullptr), kTarvelNotStarted);
  EXPECT_EQ(TarveldeAlloc(nullptr), kTarvelNotStarted);
  EXPECT_NE(SdkLog().find("End-Time"), std::string::npos);  // the log was closed

  // A broken options line fails the start.
  EXPECT_EQ(TarvelInit(test::ZkServers(), http_, "tarvel.cfg"), kTarvelBadArgument);
}

TEST_F(ApiTest, EnsembleFromTheSecondHttpHost) {
  companion_.SetAnswer(kZooQuery, {200, R"({"addrs":[")" + test::ZkServers() + R"("]})", {}});
  const std::string refusing = "127.0.0.1:" + std::to_string(RefusingPort());
  ASSERT_EQ(TarvelInit("", refusing + "," + http_, nullptr), 0);
  EXPECT_EQ(tarvel_hosts().zoo, test::ZkServers());
  EXPECT_EQ(tarvel_hosts().http, (Strings{refusing, http_}));
  EXPECT_EQ(companion_.RecordsOf(kZooQuery).size(), 1u);
  ASSERT_EQ(TarvelFini(), 0);
  tarvel_hosts() = TarvelHosts();

  // All failing: the last error.
  companion_.SetAnswer(kZooQuery, {500, "", {}});
  EXPECT_EQ(TarvelInit("", refusing + "," + http_, nullptr), 500);
  EXPECT_NE(SdkLog().find("TarvelInit | get zookeeper server from http service fail."),
            std::string::npos);
}

TEST_F(ApiTest, LogThatCannotOpen) {
  testing::WriteFile("log", "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(TarvelInit(test::ZkServers(), http_, nullptr), ENOTDIR);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "TarvelInit | Tarvellog open fail with err:20\n");
}

TEST_F(ApiTest, UnreachableEnsembleStillGivesAHandle) {
  tarvel_options().zk_connect_wait = 300ms;
  ASSERT_EQ(TarvelInit("127.0.0.1:" + std::to_string(RefusingPort()), http_, nullptr), 0);
  TarvelHandle h = TarvelAlloc("svc", "", "t");
  ASSERT_NE(h, nullptr);
  Strings nodes{"stale"};
  EXPECT_EQ(TarvelGetSrvNodes(h, "svc", "t", nodes), kTarvelNotStarted);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(TarvelRegister(h), kTarvelNotStarted);
  EXPECT_EQ(TarveldisRegister(h), 0);
  EXPECT_EQ(TarveldeAlloc(h), 0);
  EXPECT_NE(SdkLog().find("TarvelAlloc | service initialize fail with err:110"), std::string::npos);
}

TEST_F(ApiTest, RegisterListAndWatch) {
  const std::string svc = root_ + "/T/svc";
  ServicePath(svc, 1);
  ASSERT_EQ(TarvelInit(test::ZkServers(), http_, nullptr), 0);
  TarvelHandle me = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  TarvelHandle peer = TarvelAlloc("svc", "127.0.0.1:9998", "t");
  TarvelHandle watcher = TarvelAlloc("svc", "127.0.0.1:9997", "t");
  ASSERT_TRUE(me != nullptr && peer != nullptr && watcher != nullptr);

  ASSERT_EQ(TarvelRegister(me), 0);
  EXPECT_EQ(companion_.RecordsOf(kPathGet).back().body,
            R"({"srv":"svc","pathType":2,"needCreate":1,"tags":["t"]})");
  ASSERT_EQ(admin_.Children(svc).size(), 1u);
  const std::string created = svc + "/" + admin_.Children(svc)[0];
  EXPECT_TRUE(EndsWithTenDigits(created, svc + "/127.0.0.1:9999")) << created;
  EXPECT_EQ(admin_.Get(created), svc + "/127.0.0.1:9999");
  ASSERT_EQ(TarvelRegister(me), 0);  // registered twice: listed once

  NodesSeen seen;
  ASSERT_EQ(TarvelNodesHandler(watcher, &RecordNodes, &seen), 0);
  Strings nodes;
  ASSERT_EQ(TarvelGetSrvNodes(watcher, "svc", "t", nodes), 0);
  EXPECT_EQ(nodes, Strings{"127.0.0.1:9999"});

  ASSERT_EQ(TarvelRegister(peer), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.size() == 1;
  }));
  EXPECT_EQ(seen.calls[0], "svc t 127.0.0.1:9998,127.0.0.1:9999");
  EXPECT_EQ(TarveldisRegister(peer), 0);
  EXPECT_EQ(TarveldisRegister(peer), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.size() == 2;
  }));
  EXPECT_EQ(seen.calls[1], "svc t 127.0.0.1:9999");

  // A throwing callback is caught; the watch goes on.
  ASSERT_EQ(TarvelNodesHandler(watcher, &ThrowingNodes, nullptr), 0);
  ASSERT_EQ(TarvelRegister(peer), 0);
  ASSERT_TRUE(base::Eventually([&] {
    return SdkLog().find("TarvelService::nodes callback | threw: app failure") != std::string::npos;
  }));

  // A handle made without an address registers as the local host with the port "xxxx".
  std::string ip;
  ASSERT_EQ(TarvelGetLocalHost(ip), 0);
  TarvelHandle anon = TarvelAlloc("svc", "", "t");
  ASSERT_NE(anon, nullptr);
  ASSERT_EQ(TarvelRegister(anon), 0);
  const Strings children = admin_.Children(svc);
  EXPECT_TRUE(std::any_of(children.begin(), children.end(), [&](const std::string& c) {
    return EndsWithTenDigits(c, ip + ":xxxx");
  })) << ::testing::PrintToString(children);

  for (TarvelHandle h : {me, peer, watcher, anon}) EXPECT_EQ(TarveldeAlloc(h), 0);
}

TEST_F(ApiTest, CentreRefusalAndUnwatchedService) {
  const std::string svc = root_ + "/U/svc";
  ASSERT_EQ(admin_.Put(svc, ""), 0);
  companion_.SetBodyAnswer(kPathGet, "\"pathType\":2", {200, R"({"ret":5,"pathArray":[]})", {}});
  ASSERT_EQ(TarvelInit(test::ZkServers(), http_, nullptr), 0);
  TarvelHandle me = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  EXPECT_EQ(TarvelRegister(me), 5);
  EXPECT_TRUE(admin_.Children(svc).empty());
  companion_.SetBodyAnswer(kPathGet, "\"pathType\":2", {200, "{bad", {}});
  EXPECT_EQ(TarvelRegister(me), kTarvelInvalidAnswer);

  // needWatch 0: listed, not watched.
  ServicePath(svc, 0);
  TarvelHandle watcher = TarvelAlloc("svc", "127.0.0.1:9997", "t");
  NodesSeen seen;
  ASSERT_EQ(TarvelNodesHandler(watcher, &RecordNodes, &seen), 0);
  Strings nodes;
  ASSERT_EQ(TarvelGetSrvNodes(watcher, "svc", "t", nodes), 0);
  EXPECT_TRUE(nodes.empty());
  ASSERT_EQ(TarvelRegister(me), 0);
  ASSERT_EQ(TarvelGetSrvNodes(watcher, "svc", "t", nodes), 0);
  EXPECT_EQ(nodes, Strings{"127.0.0.1:9999"});
  std::lock_guard lk(seen.mu);
  EXPECT_TRUE(seen.calls.empty());
  TarveldeAlloc(me);
  TarveldeAlloc(watcher);
}

TEST_F(ApiTest, ForcedExpiryRegistersAgain) {
  const std::string svc_a = root_ + "/T/a";
  const std::string svc_b = root_ + "/T/b";
  ASSERT_EQ(admin_.Put(svc_a, ""), 0);
  ASSERT_EQ(admin_.Put(svc_b, ""), 0);
  companion_.SetBodyAnswer(kPathGet, R"("srv":"a")", {200, PathAnswer(svc_a, 1), {}});
  companion_.SetBodyAnswer(kPathGet, R"("srv":"b")", {200, PathAnswer(svc_b, 1), {}});
  SessionRelay relay;
  testing::ZkAdmin owners;
  ASSERT_EQ(TarvelInit(relay.host(), http_, nullptr), 0);
  TarvelHandle me = TarvelAlloc("a", "127.0.0.1:9999", "t");
  TarvelHandle other = TarvelAlloc("b", "127.0.0.1:9990", "t");
  ASSERT_EQ(TarvelRegister(me), 0);
  ASSERT_EQ(TarvelRegister(other), 0);
  NodesSeen seen;
  ASSERT_EQ(TarvelNodesHandler(me, &RecordNodes, &seen), 0);
  Strings nodes;
  ASSERT_EQ(TarvelGetSrvNodes(me, "a", "t", nodes), 0);
  ASSERT_EQ(TarvelGetSrvNodes(me, "b", "t", nodes), 0);
  // a's session: the owner of its registration node, with the password the relay saw.
  ASSERT_EQ(admin_.Children(svc_a).size(), 1u);
  const std::string before = svc_a + "/" + admin_.Children(svc_a)[0];
  const std::int64_t session = owners.Owner(before);
  const auto password = relay.Password(session);
  ASSERT_TRUE(session != 0 && password.has_value()) << before;

  // While the session is gone, b's list changes (its node moves to a new number only: same
  // name) and a third instance of a appears; a's own node comes back under a new number, made
  // by the new session.
  ASSERT_EQ(admin_.Put(svc_a + "/127.0.0.1:77770000000001", ""), 0);
  auto expired = [&] {
    const std::int64_t now = relay.Latest();
    const std::string node = owners.NodeOf(svc_a, "127.0.0.1:9999", now);
    return now != session && !node.empty() && node != before;
  };
  ASSERT_TRUE(test::ExpireSession(test::ZkServers(), session, *password, expired));
  EXPECT_NE(SdkLog().find("Tarvelzkcli::watchHandler | zkclient reInitialize success."),
            std::string::npos);
  ASSERT_TRUE(base::Eventually([&] { return admin_.Children(svc_a).size() == 2; }));
  // Only a's list changed (the new instance; its own node is back under the same name).
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return !seen.calls.empty();
  }));
  {
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.calls, Strings{"a t 127.0.0.1:7777,127.0.0.1:9999"});
  }

  // After unregistering, a new session does not make the node again.
  const std::int64_t session2 = relay.Latest();
  const auto password2 = relay.Password(session2);
  ASSERT_TRUE(password2.has_value());
  ASSERT_FALSE(owners.NodeOf(svc_a, "127.0.0.1:9999", session2).empty());
  EXPECT_EQ(TarveldisRegister(me), 0);
  ASSERT_TRUE(test::ExpireSession(test::ZkServers(), session2, *password2,
                                  [&] { return relay.Latest() != session2; }));
  EXPECT_EQ(admin_.Children(svc_a), Strings{"127.0.0.1:77770000000001"});
  TarveldeAlloc(me);
  TarveldeAlloc(other);
}

// Cut off from every server, the client never hears of its expiry: once the connection has
// been lost for the session time-out, it takes the session as expired and makes a new one on
// its own thread, again and again with a back-off while no server answers (one line, then the
// repeat limit). Back again, it registers again, re-arms its watch and delivers the change it
// missed; a release while it retries ends the retrying.
TEST_F(ApiTest, CutRelayRecoversWithBackOff) {
  const std::string svc = root_ + "/T/svc";
  ServicePath(svc, 1);
  SessionRelay relay;
  testing::ZkAdmin owners;
  tarvel_options().zk_connect_wait = 300ms;
  tarvel_options().retry_first = 100ms;
  tarvel_options().retry_max = 200ms;
  testing::WriteFile("tarvel.cfg", "zk_timeout=4000\n");  // the least the test server grants
  ASSERT_EQ(TarvelInit(relay.host(), http_, "tarvel.cfg"), 0);
  TarvelHandle me = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  ASSERT_NE(me, nullptr);
  ASSERT_EQ(TarvelRegister(me), 0);
  const std::int64_t first = relay.Latest();
  NodesSeen seen;
  ASSERT_EQ(TarvelNodesHandler(me, &RecordNodes, &seen), 0);
  Strings nodes;
  ASSERT_EQ(TarvelGetSrvNodes(me, "svc", "t", nodes), 0);
  EXPECT_EQ(nodes, Strings{"127.0.0.1:9999"});

  const std::string failed = "Tarvelzkcli::watchHandler | zkclient reInitialize fail with err:110";
  auto count = [&](const std::string& text) {
    const std::string log = SdkLog();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  relay.Down();
  ASSERT_TRUE(base::Eventually([&] { return count(failed) > 0; }));
  EXPECT_EQ(TarvelGetSrvNodes(me, "svc", "t", nodes), kTarvelNotStarted);
  EXPECT_TRUE(nodes.empty());
  EXPECT_NE(SdkLog().find("Tarvelzkcli::watchHandler | connection lost for the session time-out of "
                          "4000 ms: session taken as expired"),
            std::string::npos);
  // Missed while cut off: another instance comes.
  ASSERT_EQ(admin_.Put(svc + "/127.0.0.1:77770000000001", ""), 0);

  relay.Up();
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    // Registered again by a new session (the old one's node may linger until the server
    // expires it).
    const std::int64_t now = relay.Latest();
    return now != first && !owners.NodeOf(svc, "127.0.0.1:9999", now).empty() &&
           !seen.calls.empty();
  })) << SdkLog();
  {
    std::lock_guard lk(seen.mu);
    EXPECT_EQ(seen.calls.back(), "svc t 127.0.0.1:7777,127.0.0.1:9999");
  }
  EXPECT_EQ(count(failed), 1);  // every later attempt within the repeat limit's period
  EXPECT_NE(SdkLog().find("Tarvelzkcli::watchHandler | zkclient reInitialize success."),
            std::string::npos);
  ASSERT_EQ(TarvelGetSrvNodes(me, "svc", "t", nodes), 0);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (Strings{"127.0.0.1:7777", "127.0.0.1:9999"}));
  // The re-armed watch sees the next change.
  ASSERT_EQ(admin_.Put(svc + "/127.0.0.1:66660000000001", ""), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.calls.back() == "svc t 127.0.0.1:6666,127.0.0.1:7777,127.0.0.1:9999";
  }));

  // Cut off again and released while it retries: the retrying ends with the handle.
  relay.Down();
  ASSERT_TRUE(base::Eventually([&] { return count(failed) > 1; }));
  EXPECT_EQ(TarveldeAlloc(me), 0);
}

// A nodes callback that calls back into the SDK on its own handle: it must return.
struct Reentrant {
  TarvelHandle handle = nullptr;
  std::mutex mu;
  std::vector<std::string> calls;  // "a,b,... get=<code> <nodes> cfg=<code>"
};

int CallBackIn(const std::string&, const std::string&, const Strings& nodes, void* ctx) {
  auto* r = static_cast<Reentrant*>(ctx);
  Strings again;
  const int got = TarvelGetSrvNodes(r->handle, "svc", "t", again);
  std::vector<std::pair<std::string, std::string>> cfgs;
  const int cfg = TarvelGetCfg(r->handle, cfgs);
  Strings sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  std::sort(again.begin(), again.end());
  std::string line;
  for (const std::string& n : sorted) line += (line.empty() ? "" : ",") + n;
  line += " get=" + std::to_string(got) + " " + std::to_string(again == sorted);
  line += " cfg=" + std::to_string(cfg);
  std::lock_guard lk(r->mu);
  r->calls.push_back(line);
  return 0;
}

// ZooKeeper unreachable when the handle is made: the handle keeps trying with the back-off of a
// lost session, its log stays small however many attempts fail, and once ZooKeeper is back the
// registration and the node list asked for meanwhile are made and delivered; the callback,
// which calls back into the SDK on its own handle, returns, and the watch goes on.
TEST_F(ApiTest, StartDuringAnOutageRegistersAndDeliversOnceBack) {
  const std::string svc = root_ + "/O/svc";
  ServicePath(svc, 1);
  SessionRelay relay;
  testing::ZkAdmin owners;
  relay.Down();
  tarvel_options().zk_connect_wait = 100ms;
  tarvel_options().retry_first = 50ms;
  tarvel_options().retry_max = 100ms;
  testing::WriteFile("tarvel.cfg", "zk_timeout=4000\n");
  ASSERT_EQ(TarvelInit(relay.host(), http_, "tarvel.cfg"), 0);
  const std::size_t start_lines = testing::Lines(SdkLog()).size();
  const std::size_t start_bytes = SdkLog().size();
  Reentrant r;
  r.handle = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  ASSERT_NE(r.handle, nullptr);
  EXPECT_EQ(TarvelRegister(r.handle), kTarvelNotStarted);
  ASSERT_EQ(TarvelNodesHandler(r.handle, &CallBackIn, &r), 0);
  Strings nodes{"stale"};
  EXPECT_EQ(TarvelGetSrvNodes(r.handle, "svc", "t", nodes), kTarvelNotStarted);
  EXPECT_TRUE(nodes.empty());
  // Many attempts fail meanwhile (each a new ZooKeeper handle that tries to connect).
  const std::string failed = "Tarvelzkcli::watchHandler | zkclient reInitialize fail with err:110";
  ASSERT_TRUE(base::Eventually([&] { return SdkLog().find(failed) != std::string::npos; }));
  std::this_thread::sleep_for(2s);  // an outage on the real clock: the attempts run in it
  const std::string during = SdkLog();
  const std::size_t lines = testing::Lines(during).size() - start_lines;
  const std::size_t bytes = during.size() - start_bytes;
  std::printf("an outage of 2 s: %zu lines, %zu bytes in the SDK log\n", lines, bytes);
  EXPECT_LE(lines, 30u) << during;
  EXPECT_LE(bytes, 10u * 1024) << during;
  EXPECT_NE(during.find("[ERR]"), std::string::npos);
  EXPECT_NE(during.find("Tarvelzkcli::zoo | ZOO_ERROR@"), std::string::npos) << during;

  relay.Up();
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(r.mu);
    return !owners.NodeOf(svc, "127.0.0.1:9999", relay.Latest()).empty() && !r.calls.empty();
  })) << SdkLog();
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.calls.front().substr(0, r.calls.front().find(" cfg=")), "127.0.0.1:9999 get=0 1");
  }
  // Watched from then on.
  ASSERT_EQ(admin_.Put(svc + "/127.0.0.1:77770000000001", ""), 0);
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(r.mu);
    return r.calls.back().rfind("127.0.0.1:7777,127.0.0.1:9999 get=0 1", 0) == 0;
  }));
  EXPECT_EQ(TarveldeAlloc(r.handle), 0);
}

// A release while the first session is still being tried ends the trying at once, also in the
// middle of a connect wait.
TEST_F(ApiTest, ReleaseDuringTheRetriesOfAStartIsQuick) {
  test::TcpRelay relay(test::ZkPort());
  relay.Down();
  tarvel_options().zk_connect_wait = 3000ms;  // the production wait: a release must not sit it out
  tarvel_options().retry_first = 1ms;
  ASSERT_EQ(TarvelInit("127.0.0.1:" + std::to_string(relay.port()), http_, nullptr), 0);
  TarvelHandle h = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  ASSERT_NE(h, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TarveldeAlloc(h), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);  // not the 3 s connect wait of the attempt under way
}

}  // namespace
}  // namespace tarvel
