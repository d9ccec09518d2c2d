/*
 * Runs the adapter against an in-process Flume agent and checks the JSON bodies that arrive there.
 * The fixture starts the agent first because its port goes into the options; each test then builds
 * its own adapter, reports a value and waits for the event before reading it. The remaining cases
 * cover an adapter that is switched off and a repeated start.
 */
#include "brask/server/mulvo/mulvo_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/peers/flume_agent/flume_agent.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

class MulvoAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start().ok());
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  // Runs after the test body, so the adapter, a local there, is already gone when the agent stops.
  void TearDown() override { agent_.Stop(); }
  // Short timings let a record arrive soon after it is reported, and the spill directory lies in
  // the test's own temporary directory, where its absence can be checked.
  korrin::mulvo::Settings Fast() {
    korrin::mulvo::Settings s;
    s.LingerSec = 1;
    s.linger_unit = 20ms;
    s.socket_timeout = 300ms;
    s.spill_dir = dir_ + "/spill";
    return s;
  }
  // The eleven options in their fixed order.
  std::vector<MulvoAdapterOpt> Options(bool able, const std::string& port) {
    return {WithMulvoAdapterAble(able),
            WithMulvoAdapterDs("nerrit"),
            WithMulvoAdapterMetricEndpoint("10.1.2.3"),
            WithMulvoAdapterMetricServiceName("svcA"),
            WithMulvoAdapterMetricPort("5090"),
            WithMulvoAdapterLogger(nullptr),
            WithMulvoAdapterMulvoDumpEnable(false),
            WithMulvoAdapterMulvoDeliverEnable(true),
            WithMulvoAdapterMulvoHost("127.0.0.1"),
            WithMulvoAdapterMulvoPort(port),
            WithMulvoAdapterMulvoBackend(1)};
  }
  // A new agent for every test, so Events()[0] is that test's own record.
  flume_agent::FlumeAgent agent_;
  ::test::TempDir tmp_{"mulvo_adapter"};
  std::string dir_;
};

TEST_F(MulvoAdapterTest, SessionMetricCarriesIdentityAndCallerTags) {
  MulvoAdapter a(Fast());
  ASSERT_TRUE(a.initMulvo(Options(true, agent_.port_text())).ok());
  ASSERT_TRUE(
      a.NewMetric("label", 1, {{"ret", 0}, {"sid", std::string("hdl@1")}, {"gray", false}}).ok());
  // NewMetric does not wait for delivery; reading Events() without this wait could find it empty.
  ASSERT_TRUE(agent_.WaitForEvents(1));
  auto body = nlohmann::json::parse(agent_.Events()[0].body);
  EXPECT_EQ(body["endpoint"], "10.1.2.3");
  EXPECT_EQ(body["metric"], "label");
  EXPECT_EQ(body["counterType"], "");
  EXPECT_EQ(body["step"], "10");
  EXPECT_EQ(body["value"], 1.0);
  // Tags come out sorted by key, not in the order added, with the number and the boolean written
  // as plain text.
  EXPECT_EQ(body["tags"], "ds=nerrit,gray=false,port=5090,ret=0,sid=hdl@1,svc=svcA");
}

TEST_F(MulvoAdapterTest, CallerTagReplacesTheIdentityTag) {
  MulvoAdapter a(Fast());
  ASSERT_TRUE(a.initMulvo(Options(true, agent_.port_text())).ok());
  ASSERT_TRUE(
      a.NewMetric("m", 2.5, {{"svc", std::string("other")}, {"ds", std::string("d2")}}).ok());
  ASSERT_TRUE(agent_.WaitForEvents(1));
  auto body = nlohmann::json::parse(agent_.Events()[0].body);
  // Still one "svc" and one "ds", now with the caller's values; "port" was not overridden and
  // stays.
  EXPECT_EQ(body["tags"], "ds=d2,port=5090,svc=other");
  // Checked on the raw body because parsing would lose the number's form: 2.5 is sent with six
  // decimals.
  EXPECT_NE(agent_.Events()[0].body.find("\"value\":2.500000,"), std::string::npos);
}

TEST_F(MulvoAdapterTest, OffAdapterNeverStartsTheLibraryAndEveryCallSucceeds) {
  MulvoAdapter a(Fast());
  ASSERT_TRUE(a.initMulvo(Options(false, agent_.port_text())).ok());
  EXPECT_FALSE(a.started());
  EXPECT_TRUE(a.NewMetric("label", 1, {{"ret", 0}}).ok());
  // The library is never constructed when off, so neither the spill directory nor a connection
  // appears.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/spill"));
  EXPECT_EQ(agent_.connections(), 0u);
}

TEST_F(MulvoAdapterTest, OptionsAreAppliedInOrderAndASecondStartIsRefused) {
  MulvoAdapter a(Fast());
  auto opts = Options(true, agent_.port_text());
  opts.push_back(WithMulvoAdapterDs("last"));  // a later option wins
  ASSERT_TRUE(a.initMulvo(opts).ok());
  EXPECT_EQ(a.fields().ds, "last");
  EXPECT_EQ(a.fields().mulvoBackend, 1);
  EXPECT_EQ(a.fields().metricType, "");
  EXPECT_TRUE(a.started());
  // The empty list leaves able true from the first call, so the call reaches the library's Init,
  // and its refusal is passed on unchanged. With able switched off it would return success before
  // getting there.
  EXPECT_EQ(a.initMulvo({}).text(), "already init, ignore this");
}

}  // namespace
}  // namespace brask::server
