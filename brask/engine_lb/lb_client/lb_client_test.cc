// The load-balancer client against a real ZooKeeper (the pelkin_zk fixture). Each test works
// under a root of its own; nodes are read back with a handle of the test.
#include "brask/engine_lb/lb_client/lb_client.h"

#include <zookeeper/zookeeper.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/tcp_relay.h"
#include "test/support/zk_server.h"

#include "base/eventually.h"
#include "base/stop_bound.h"
#include "lb_client.pb.h"

namespace brask::engine_lb::lb_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Servers() { return test::ZkServers(); }

// A plain session of the test, optionally taking over another one's session id.
class Zk {
 public:
  explicit Zk(const clientid_t* id = nullptr) {
    zh_ = zookeeper_init(Servers().c_str(), &Zk::Watcher, 10000, id, this, 0);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return connected_; });
  }
  ~Zk() { zookeeper_close(zh_); }
  bool Exists(const std::string& p, struct Stat* st = nullptr) {
    struct Stat s;
    return zoo_exists(zh_, p.c_str(), 0, st ? st : &s) == ZOK;
  }
  std::string Get(const std::string& p) {
    std::string buf(1 << 16, '\0');
    int len = static_cast<int>(buf.size());
    if (zoo_get(zh_, p.c_str(), 0, buf.data(), &len, nullptr) != ZOK) return "<missing>";
    buf.resize(len < 0 ? 0 : len);
    return buf;
  }
  void Create(const std::string& p, const std::string& v) {
    zoo_create(zh_, p.c_str(), v.data(), static_cast<int>(v.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
               nullptr, 0);
  }
  void Set(const std::string& p, const std::string& v) {
    ASSERT_EQ(zoo_set(zh_, p.c_str(), v.data(), static_cast<int>(v.size()), -1), ZOK);
  }
  void Delete(const std::string& p) { zoo_delete(zh_, p.c_str(), -1); }
  // Deletes p and everything below it.
  void DeleteTree(const std::string& p) {
    String_vector kids{};
    if (zoo_get_children(zh_, p.c_str(), 0, &kids) == ZOK) {
      for (int i = 0; i < kids.count; ++i) DeleteTree(p + "/" + kids.data[i]);
      deallocate_String_vector(&kids);
    }
    zoo_delete(zh_, p.c_str(), -1);
  }
  std::string Acl(const std::string& p) {
    ACL_vector acl{};
    struct Stat st;
    if (zoo_get_acl(zh_, p.c_str(), &acl, &st) != ZOK) return "<missing>";
    std::string out;
    for (int i = 0; i < acl.count; ++i)
      out += std::string(acl.data[i].id.scheme) + ":" + acl.data[i].id.id + ":" +
             std::to_string(acl.data[i].perms);
    deallocate_ACL_vector(&acl);
    return out;
  }
  lbClientPb::lbReport Report(const std::string& p) {
    lbClientPb::lbReport r;
    EXPECT_TRUE(r.ParseFromString(Get(p))) << p;
    return r;
  }

 private:
  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Zk*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lk(self->mu_);
    self->connected_ = state == ZOO_CONNECTED_STATE;
    self->cv_.notify_all();
  }
  zhandle_t* zh_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
};

std::vector<LbCfgOpt> Opts(const std::string& root, int strategy = 2) {
  return {WithLbStrategy(strategy), WithZkList({Servers()}),          WithRoot(root),
          WithRouterType("a/b"),    WithSubRouterTypes({"s1", "s2"}), WithRedisHost("127.0.0.1:1")};
}

class LbClientTest : public ::testing::Test {
 protected:
  void TearDown() override { zk.DeleteTree("/" + root); }
  std::string root = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Zk zk;
};

TEST(LbClientInit, MissingSettingsAndDefaults) {
  struct Case {
    std::vector<LbCfgOpt> opts;
    base::Status want;
  };
  const std::vector<std::string> zl{Servers()};
  const Case cases[] = {
      {{WithRouterType("r"), WithSubRouterTypes({"s"}), WithRedisHost("h:1")}, ErrZkListNull()},
      {{WithZkList(zl), WithSubRouterTypes({"s"}), WithRedisHost("h:1")}, ErrRouterTypeNull()},
      {{WithZkList(zl), WithRouterType("r"), WithRedisHost("h:1")}, ErrSubRouterTypeNull()},
      {{WithZkList(zl), WithRouterType("r"), WithSubRouterTypes({"s"})}, ErrRedisHostNull()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text());
    LbClient lc;
    EXPECT_EQ(lc.Init(c.opts), c.want);
  }
  LbClient lc;
  auto opts = Opts("x");
  opts.push_back(WithRedisMaxActive(4));
  opts.push_back(WithRedisDb(2));
  ASSERT_TRUE(lc.Init(opts).ok());
  const auto& s = lc.RedisInst()->Settings();
  EXPECT_EQ(s.max_idle, 10);
  EXPECT_EQ(s.idle_timeout, 3600s);
  EXPECT_EQ(s.max_active, 4);
  EXPECT_EQ(s.db, 2);
  EXPECT_EQ(s.addr, "127.0.0.1:1");
  EXPECT_EQ(lc.RouterTypeAbs(), "/x/ab");
  EXPECT_EQ(lc.LbOpt().ZkConnTimeOut, 10s);
}

TEST_F(LbClientTest, LoginPublishesTheLayout) {
  root = "lb";
  LbClient lc;
  ASSERT_TRUE(lc.Init(Opts("lb")).ok());
  ASSERT_TRUE(lc.Login("127.0.0.1:5090", 8, 6, 7, {{"bc", "{}"}}).ok());
  struct Stat st;
  for (const char* p : {"/lb", "/lb/ab"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(zk.Exists(p, &st));
    EXPECT_EQ(st.ephemeralOwner, 0);
    EXPECT_EQ(zk.Get(p), "");
    EXPECT_EQ(zk.Acl(p), "world:anyone:31");
  }
  for (const char* sub : {"s1", "s2"}) {
    SCOPED_TRACE(sub);
    const std::string p = std::string("/lb/ab/") + sub;
    ASSERT_TRUE(zk.Exists(p, &st));
    EXPECT_EQ(st.ephemeralOwner, 0);
    EXPECT_EQ(zk.Get(p), R"({"lb_strategy":"2"})");
    const std::string alive = p + "/127.0.0.1:5090";
    ASSERT_TRUE(zk.Exists(alive, &st));
    EXPECT_EQ(st.ephemeralOwner, lc.SessionId());
    EXPECT_EQ(zk.Acl(alive), "world:anyone:31");
    auto r = zk.Report(alive);
    EXPECT_EQ(r.addr(), "127.0.0.1:5090");
    EXPECT_EQ(r.totalinst(), 8);
    EXPECT_EQ(r.idleinst(), 6);
    EXPECT_EQ(r.bestinst(), 7);
    EXPECT_EQ(r.param().at("bc"), "{}");
  }
  ASSERT_TRUE(lc.LoginOut().ok());
  EXPECT_FALSE(zk.Exists("/lb/ab/s1/127.0.0.1:5090"));
  EXPECT_FALSE(zk.Exists("/lb/ab/s2/127.0.0.1:5090"));
  EXPECT_TRUE(zk.Exists("/lb/ab/s1"));
}

TEST_F(LbClientTest, ExistingNodesAtLogin) {
  const std::string r = "/" + root;
  zk.Create(r, "");
  zk.Create(r + "/ab", "");
  zk.Create(r + "/ab/s1", "keep me");
  zk.Create(r + "/ab/s1/n:1", "left over");  // an earlier run's node (persistent here)
  LbClient lc;
  ASSERT_TRUE(lc.Init(Opts(root)).ok());
  ASSERT_TRUE(lc.Login("n:1", 3, 3, 3, {}).ok());
  EXPECT_EQ(zk.Get(r + "/ab/s1"), "keep me");
  EXPECT_EQ(zk.Get(r + "/ab/s2"), R"({"lb_strategy":"2"})");
  struct Stat st;
  ASSERT_TRUE(zk.Exists(r + "/ab/s1/n:1", &st));
  EXPECT_EQ(st.ephemeralOwner, lc.SessionId());
  EXPECT_EQ(zk.Report(r + "/ab/s1/n:1").totalinst(), 3);
}

TEST_F(LbClientTest, UpadateChangesOnlyTheCounts) {
  const std::string r = "/" + root;
  LbClient lc;
  ASSERT_TRUE(lc.Init(Opts(root)).ok());
  ASSERT_TRUE(lc.Login("n:2", 4, 4, 3, {{"bc", "x"}}).ok());
  ASSERT_TRUE(lc.Upadate(5, 1, 2).ok());
  for (const char* sub : {"/ab/s1/n:2", "/ab/s2/n:2"}) {
    SCOPED_TRACE(sub);
    auto rep = zk.Report(r + sub);
    EXPECT_EQ(rep.addr(), "n:2");
    EXPECT_EQ(rep.param().at("bc"), "x");
    EXPECT_EQ(rep.totalinst(), 5);
    EXPECT_EQ(rep.idleinst(), 1);
    EXPECT_EQ(rep.bestinst(), 2);
  }
  // An alive node that does not decode: the error comes back and the node is left as it is.
  zk.Set(r + "/ab/s1/n:2", "\xff\xff\xff");
  EXPECT_THAT(lc.Upadate(9, 9, 9).text(), HasSubstr("decode"));
  EXPECT_EQ(zk.Get(r + "/ab/s1/n:2"), "\xff\xff\xff");
}

TEST_F(LbClientTest, UpadateAndLoginOutBeforeLoginLeaveTheSubRouterNodes) {
  const std::string r = "/" + root;
  zk.Create(r, "");
  zk.Create(r + "/ab", "");
  zk.Create(r + "/ab/s1", "v");
  LbClient lc;
  ASSERT_TRUE(lc.Init(Opts(root)).ok());
  EXPECT_TRUE(lc.Upadate(1, 1, 1).ok());
  EXPECT_TRUE(lc.LoginOut().ok());
  EXPECT_EQ(zk.Get(r + "/ab/s1"), "v");
}

TEST_F(LbClientTest, WatchTaskRestoresLostNodesUntilLoginOut) {
  const std::string alive = "/" + root + "/ab/s2/n:3";
  LbClient lc(50ms);
  ASSERT_TRUE(lc.Init(Opts(root)).ok());
  ASSERT_TRUE(lc.Login("n:3", 4, 4, 4, {}).ok());
  ASSERT_TRUE(lc.Upadate(4, 0, 4).ok());
  zk.Delete(alive);
  ASSERT_TRUE(base::Eventually([&] { return zk.Exists(alive); }));
  EXPECT_EQ(zk.Report(alive).idleinst(), 4);  // made again from the login data

  ASSERT_TRUE(lc.LoginOut().ok());
  std::this_thread::sleep_for(300ms);  // several watch intervals on the real clock: none makes them
  EXPECT_FALSE(zk.Exists(alive));
  EXPECT_FALSE(zk.Exists("/" + root + "/ab/s1/n:3"));
}

TEST_F(LbClientTest, ExpiredSessionIsReplacedAndTheNodesReturn) {
  const std::string alive = "/" + root + "/ab/s1/n:4";
  LbClient lc(50ms);
  ASSERT_TRUE(lc.Init(Opts(root)).ok());
  ASSERT_TRUE(lc.Login("n:4", 2, 2, 2, {}).ok());
  ::testing::internal::CaptureStdout();
  std::string passwd;
  clientid_t id{};
  id.client_id = lc.SessionId(&passwd);
  std::memcpy(id.passwd, passwd.data(), sizeof id.passwd);
  // Closing the same session from a second handle expires the client's handle; the client may
  // take the session back before the close lands, so try a few times.
  struct Stat st;
  bool back = false;
  for (int attempt = 0; attempt < 10 && !back; ++attempt) {
    { Zk thief(&id); }
    back = base::Eventually(
        [&] {
          return zk.Exists(alive, &st) && st.ephemeralOwner != id.client_id &&
                 zk.Exists("/" + root + "/ab/s2/n:4");
        },
        std::chrono::seconds(3));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back);
  EXPECT_EQ(st.ephemeralOwner, lc.SessionId());
  // "<nanoseconds> [Critical] zk session Expired"
  bool logged = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string tail = " [Critical] zk session Expired";
    const auto at = line.find(tail);
    logged |= at != std::string::npos && at >= 19 && at + tail.size() == line.size() &&
              line.find_first_not_of("0123456789") == at;
  }
  EXPECT_TRUE(logged) << out;
}

TEST_F(LbClientTest, UnreachableZooKeeperBoundsLoginAndSaysSoFirst) {
  LbClient lc;
  auto opts = Opts(root);
  opts[1] = WithZkList({"127.0.0.1:1"});
  opts.push_back([](LbCfgOption& o) { o.ZkConnTimeOut = 100ms; });
  ASSERT_TRUE(lc.Init(opts).ok());
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(lc.Login("n:5", 1, 1, 1, {}).text(), HasSubstr("no session"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              HasSubstr(" [Warn] zookeeper 127.0.0.1:1 has no session yet: each of the 3 login "
                        "attempts per sub-router type waits up to 100ms for one\n"));
  EXPECT_EQ(out.find("ZOO_INFO"), std::string::npos) << out;
}

// A stop during the start: Login gives up on the process's stop instead of making its attempts
// (each would wait up to the 10 s session time-out), whether the stop came before it or while it
// waits for a session; nothing is published and no watch task makes the nodes later.
TEST_F(LbClientTest, LoginGivesUpWhenTheProcessStops) {
  struct Case {
    const char* name;
    bool reachable;    // ZooKeeper answers
    bool stop_before;  // raised before Login, else while it waits
  };
  const Case cases[] = {{"stopped before, ZooKeeper up", true, true},
                        {"stopped while waiting, ZooKeeper away", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    LbClient lc(20ms);  // a watch task would show at once
    auto opts = Opts(root);
    if (!c.reachable) opts[1] = WithZkList({"127.0.0.1:1"});
    ASSERT_TRUE(lc.Init(opts).ok());
    lc.SetStop(stop.get_token());
    if (c.stop_before) stop.request_stop();
    auto login = std::async(std::launch::async, [&] { return lc.Login("n:7", 1, 1, 1, {}); });
    if (!c.stop_before) {
      // Waiting for a session (its attempts take up to 30 s in all), until the stop.
      ASSERT_EQ(login.wait_for(200ms), std::future_status::timeout);
      stop.request_stop();
    }
    ASSERT_EQ(login.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(login.get().ok());
    if (c.reachable) {
      EXPECT_FALSE(zk.Exists("/" + root + "/ab/s1/n:7"));
      EXPECT_FALSE(zk.Exists("/" + root + "/ab/s2/n:7"));
    }
  }
}

// LoginOut at the stop: a ZooKeeper that stops answering holds it only until the stop's shared
// deadline; one that is gone makes it give up at once (the nodes go with the session).
TEST_F(LbClientTest, LoginOutIsBoundedWhenZooKeeperHangsOrIsGone) {
  test::TcpRelay proxy(test::ZkPort());
  LbClient lc;
  auto opts = Opts(root);
  opts[1] = WithZkList({"127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_TRUE(lc.Init(opts).ok());
  ASSERT_TRUE(lc.Login("n:6", 1, 1, 1, {}).ok());
  const std::string alive = "/" + root + "/ab/s1/n:6";
  ASSERT_TRUE(zk.Exists(alive));

  proxy.Freeze();
  {
    base::StopBound::Scope bound(200ms);
    EXPECT_THAT(lc.LoginOut().text(), HasSubstr("operation timeout"));
  }
  EXPECT_TRUE(zk.Exists(alive));

  proxy.Down();
  ASSERT_TRUE(base::Eventually([&] { return !lc.Connected(); }));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(lc.LoginOut().text(), "LoginOut skipped: zookeeper not connected");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr(" [Warn] LoginOut skipped: zookeeper not connected\n"));
}

}  // namespace
}  // namespace brask::engine_lb::lb_client
