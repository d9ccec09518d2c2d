#include "pelkin/utils/serviceutil.h"

#include <gtest/gtest.h>

namespace pelkin::utils::serviceutil {
namespace {

using common::InstanceList;

TEST(ServiceUtilTest, ProviderPayloadGivesValidityAndUserConfig) {
  struct Case {
    std::string payload;
    bool valid;
    const char* user;
  };
  const Case cases[] = {
      {R"({"sdk":{"is_valid":false},"weight":10})", false, R"({"weight":10})"},
      {R"({"weight":10})", false, R"({"weight":10})"},
      {R"({"sdk":{}})", true, "{}"},
      {R"({"sdk":{"is_valid":"false"}})", true, "{}"},
      {R"({"sdk":{"is_valid":null},"x":null})", true, R"({"x":null})"},
      {R"({"b":1,"a":2,"sdk":5})", false, R"({"a":2,"b":1})"},
      {R"({"w":1.50,"big":1e21,"n":{"z":[1,"<&>"],"a":true}})", false,
       R"({"big":1e+21,"n":{"a":true,"z":[1,"\u003c\u0026\u003e"]},"w":1.5})"},
      {"null", false, "null"},
      {"", true, ""},
      {"[1,2]", true, ""},
      {"\"text\"", true, ""},
      {"{\"a\":", true, ""},
      {R"({"a":1e400})", true, ""},
      {"{\"a\":\"x\xff\"}", false, "{\"a\":\"x\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    common::ServiceInstanceConfig cfg = ParseServiceConfigData(c.payload);
    EXPECT_EQ(cfg.IsValid, c.valid);
    EXPECT_EQ(cfg.UserConfig, c.user);
  }
}

std::shared_ptr<common::ServiceInstance> P(const std::string& addr) {
  auto p = std::make_shared<common::ServiceInstance>();
  p->Addr = addr;
  return p;
}

std::vector<std::string> Addrs(const InstanceList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Addr);
  return out;
}

TEST(ServiceUtilTest, CompareReportsAddedThenRemoved) {
  struct Case {
    InstanceList before, now;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const Case cases[] = {
      {{P("P1"), P("P2")},
       {P("P2"), P("P3")},
       {{"INSTANCEADDED", {"P3"}}, {"INSTANCEREMOVE", {"P1"}}}},
      {{P("P1"), P("P2")}, {P("P2"), P("P1")}, {}},
      {{}, {P("P1")}, {{"INSTANCEADDED", {"P1"}}}},
      {{P("P1")}, {}, {{"INSTANCEREMOVE", {"P1"}}}},
      {{P("P1"), P("P1")}, {}, {}},  // listed twice before: counted 2, not reported
  };
  for (const auto& c : cases) {
    auto events = CompareServiceInstanceList(c.before, c.now);
    ASSERT_EQ(events.size(), c.want.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].EventType, c.want[i].first);
      EXPECT_EQ(Addrs(events[i].ServerList), c.want[i].second);
    }
  }
}

TEST(ServiceUtilTest, ReportedProvidersAreCopies) {
  auto gone = P("P1");
  gone->Config =
      std::make_shared<common::ServiceInstanceConfig>(common::ServiceInstanceConfig{true, "u"});
  auto events = CompareServiceInstanceList({gone}, {});
  ASSERT_EQ(events.size(), 1u);
  const auto& copy = events[0].ServerList[0];
  EXPECT_NE(copy.get(), gone.get());
  EXPECT_NE(copy->Config.get(), gone->Config.get());
  EXPECT_EQ(copy->Config->UserConfig, "u");
}

}  // namespace
}  // namespace pelkin::utils::serviceutil
