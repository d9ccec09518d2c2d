#include "brask/server/lbreport/lb_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brask::server {
namespace {

namespace lbc = engine_lb::lb_client;
using base::Status;

// Records what reaches the client; fails every call with `fail` when it is set.
struct FakeClient : lbc::LbClienter {
  Status Init(const std::vector<lbc::LbCfgOpt>& opts) override {
    for (const auto& f : opts) f(got);
    calls.push_back("Init");
    return fail;
  }
  Status Login(const std::string& svc, int32_t t, int32_t i, int32_t b,
               const std::map<std::string, std::string>& p) override {
    calls.push_back("Login " + svc + " " + std::to_string(t) + " " + std::to_string(i) + " " +
                    std::to_string(b));
    param = p;
    return fail;
  }
  Status LoginOut() override {
    calls.push_back("LoginOut");
    return fail;
  }
  Status Upadate(int32_t t, int32_t i, int32_t b) override {
    calls.push_back("Upadate " + std::to_string(t) + " " + std::to_string(i) + " " +
                    std::to_string(b));
    return fail;
  }
  Status fail;
  lbc::LbCfgOption got;
  std::vector<std::string> calls;
  std::map<std::string, std::string> param;
};

std::vector<LbAdapterCfgOpt> Opts() {
  return {WithLbAdapterSvc("10.0.0.1:5090"),
          WithLbAdapterStrategy(2),
          WithLbAdapterZkList({"z:1"}),
          WithLbAdapterRoot("lb"),
          WithLbAdapterRouterType("a/b"),
          WithLbAdapterSubRouterTypes({"s1"}),
          WithLbAdapterSRedisHost("r:1"),
          WithLbAdapterSRedisPasswd("pw"),
          WithLbAdapterMaxActive(3),
          WithLbAdapterMaxIdle(4),
          WithLbAdapterDb(5),
          WithLbAdapterIdleTimeOut(std::chrono::seconds(6))};
}

TEST(LbAdapter, OffDoesNothing) {
  auto fake = std::make_shared<FakeClient>();
  fake->fail = Status("must not be called");
  LbAdapter a(fake);
  a.SetAble(0);
  EXPECT_TRUE(a.Init(Opts()).ok());
  EXPECT_TRUE(a.Login("x", 1, 1, 1, {}).ok());
  EXPECT_TRUE(a.Update(1, 1, 1).ok());
  EXPECT_TRUE(a.LoginOut().ok());
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(a.Describe().fields[0].second, "");  // options not applied
}

TEST(LbAdapter, PassesSettingsAndItsOwnNodeName) {
  auto fake = std::make_shared<FakeClient>();
  LbAdapter a(fake);
  a.SetAble(1);
  ASSERT_TRUE(a.Init(Opts()).ok());
  const auto& o = fake->got;
  EXPECT_EQ(o.LbStrategy, 2);
  EXPECT_EQ(o.ZkServerList, std::vector<std::string>{"z:1"});
  EXPECT_EQ(o.Root, "lb");
  EXPECT_EQ(o.RouterType, "a/b");
  EXPECT_EQ(o.RedisHost, "r:1");
  EXPECT_EQ(o.RedisPasswd, "pw");
  EXPECT_EQ(o.MaxActive, 3);
  EXPECT_EQ(o.MaxIdle, 4);
  EXPECT_EQ(o.Db, 5);
  EXPECT_EQ(o.IdleTimeOut, std::chrono::seconds(6));
  ASSERT_TRUE(a.Login("x", 2, 1, 2, {{"k", "v"}}).ok());
  ASSERT_TRUE(a.Update(2, 0, 2).ok());
  ASSERT_TRUE(a.LoginOut().ok());
  EXPECT_THAT(fake->calls, ::testing::ElementsAre("Init", "Login 10.0.0.1:5090 2 1 2",
                                                  "Upadate 2 0 2", "LoginOut"));
  EXPECT_EQ(fake->param.at("k"), "v");
  EXPECT_EQ(a.Describe().PlusV(),
            "{svc:10.0.0.1:5090 lbStrategy:2 zkList:[z:1] root:lb routerType:a/b "
            "subRouterTypes:[s1] redisHost:r:1 redisPasswd:*** maxActive:3 maxIdle:4 db:5 "
            "idleTimeOut:6s able:1 lc:LbClient}");
}

TEST(LbAdapter, FailuresAreWrapped) {
  auto fake = std::make_shared<FakeClient>();
  LbAdapter a(fake);
  a.SetAble(1);
  ASSERT_TRUE(a.Init(Opts()).ok());
  fake->fail = Status("boom");
  struct Case {
    Status got;
    const char* want;
  };
  const Case cases[] = {
      {a.Init(Opts()), "LbAdapter.Init fail InitErr:boom"},
      {a.Login("x", 1, 1, 1, {}), "LbAdapter.Login fail LoginErr:boom"},
      {a.Update(1, 1, 1), "LbAdapter.update fail UpdateErr:boom"},
      {a.LoginOut(), "LbAdapter.LoginOut fail LoginOutErr:boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.text(), c.want);

  // The real client's own checks come through the same wrapping.
  LbAdapter real;
  real.SetAble(1);
  EXPECT_EQ(real.Init({WithLbAdapterRouterType("r")}).text(),
            "LbAdapter.Init fail InitErr:zklist is null");
  LbAdapter no_subs;
  no_subs.SetAble(1);
  EXPECT_EQ(no_subs
                .Init({WithLbAdapterZkList({"127.0.0.1:1"}), WithLbAdapterRouterType("r"),
                       WithLbAdapterSRedisHost("r:1")})
                .text(),
            "LbAdapter.Init fail InitErr:subrouterType is null");
}

TEST(LbAdapter, BootConfigurationDefaultsAreMaskedInTheLogin) {
  auto fake = std::make_shared<FakeClient>();
  LbAdapter a(fake);
  a.SetAble(1);
  ASSERT_TRUE(a.Init(Opts()).ok());
  ReportIdentity id;
  id.cfg_default = "redisPasswd = \"secret\"";
  id.service = "svc<1>";
  id.cfg_mode = 2;
  ASSERT_TRUE(a.Login("x", 1, 1, 1, {{"bc", id.BcJson()}}).ok());
  ReportIdentity masked = id;
  masked.cfg_default = "***(22 bytes)";
  EXPECT_EQ(fake->param.at("bc"), masked.BcJson());
  EXPECT_EQ(fake->param.at("bc").find("secret"), std::string::npos);
  EXPECT_EQ(MaskBcJson("not json"), "not json");
}

// The alive nodes are readable by any ZooKeeper client: the companion URL's password never goes
// into them, whatever else the boot configuration holds.
TEST(LbAdapter, CompanionUrlPasswordIsMaskedInTheLogin) {
  struct Case {
    std::string defaults, url;
    std::string want_defaults, want_url;
  };
  const Case cases[] = {
      {"", "http://user:s3cret@10.0.0.1:8080/c", "", "http://user:***@10.0.0.1:8080/c"},
      {"a = 1", "http://user:s3cret@h:1", "***(5 bytes)", "http://user:***@h:1"},
      {"", "http://h:1", "", "http://h:1"},                      // nothing to mask
      {"", "http://user@h:1", "", "http://user@h:1"},            // a user without a password
      {"", "http://h:1/p?x=a:b@c", "", "http://h:1/p?x=a:b@c"},  // no user information
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto fake = std::make_shared<FakeClient>();
    LbAdapter a(fake);
    a.SetAble(1);
    ASSERT_TRUE(a.Init(Opts()).ok());
    ReportIdentity id;
    id.cfg_default = c.defaults;
    id.companion_url = c.url;
    id.service = "svc";
    ASSERT_TRUE(a.Login("x", 1, 1, 1, {{"bc", id.BcJson()}}).ok());
    ReportIdentity want = id;
    want.cfg_default = c.want_defaults;
    want.companion_url = c.want_url;
    EXPECT_EQ(fake->param.at("bc"), want.BcJson());
    EXPECT_EQ(fake->param.at("bc").find("s3cret"), std::string::npos);
  }
}

TEST(LbAdapter, ListSettings) {
  struct Case {
    const char* toml;
    std::vector<std::string> want;
    const char* err;
  };
  const Case cases[] = {
      {"v = [\"a\", \"b\"]", {"a", "b"}, ""},
      {"v = []", {}, ""},
      {"v = [\"a\", 1]", {}, "can't convert 1 to string"},
      {"v = \"a\"", {}, "can't convert a to a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto t = toml::parse(c.toml);
    auto got = interface2stringslice(t.get("v"));
    if (*c.err) {
      EXPECT_EQ(got.status().text(), c.err);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace brask::server
