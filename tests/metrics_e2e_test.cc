// End to end: vemor reports one metric per finished session to a Flume agent (the stand-in
// agent program), and the events carry the service's identity and the session's tags.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/flume_agent_process.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

// Runs the sessions one after another, waits until the agent has their events, then takes each
// event apart: JSON line, base64 body, JSON metric, tag text.
TEST(VemorMetricsE2E, EveryOneShotSessionReportsOneMetric) {
  AgentProcess agent;
  const std::string agent_port = agent.WaitPort();
  ASSERT_FALSE(agent_port.empty());
  std::string config = TestConfig(4);
  const std::string off = "[mulvo]\nable = 0\n";
  // replace() throws std::out_of_range when the "off" text is not in the config, so a changed
  // default section fails the test here instead of running it with metrics off.
  config.replace(
      config.find(off), off.size(),
      "[mulvo]\nable = 1\nbackend = 1\nhost = \"127.0.0.1\"\nport = " + agent_port + "\n");
  VemorProcess p(config, StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  EXPECT_NE(p.err().find("mulvo init success."), std::string::npos) << p.err();

  // 100 sessions: with one sender the full batch leaves at once.
  constexpr int kSessions = 100;
  for (int i = 0; i < kSessions; ++i) {
    protocol::LoaderInput in;
    in.serviceId = "s1";
    in.state = protocol::LoaderInput::ONCE;
    in.headers["sid"] = "sid-" + std::to_string(i);
    in.pl.push_back(TextItem("text", "hi", "3"));
    in.expect.push_back(TextResult());
    brask::utils::ResData res;
    const grpc::Status call =
        p.CallWhenFree(Request("AIIn", "once-" + std::to_string(i), "1", in.Encode()), &res);
    ASSERT_TRUE(call.ok());
    ASSERT_EQ(res.Code, 0) << i;
  }
  ASSERT_TRUE(agent.WaitEvents(kSessions)) << agent.Lines().size();

  const std::string port = p.addr().substr(p.addr().rfind(':') + 1);
  std::set<std::string> sids;
  auto lines = agent.Lines();
  ASSERT_EQ(lines.size(), kSessions + 1u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["call"], "appendBatch");
    EXPECT_EQ(line["headers"]["k.t"], "nerrit");
    std::string body;
    ASSERT_TRUE(flume_agent::Unbase64(line["body"], &body));
    auto m = nlohmann::json::parse(body);
    EXPECT_EQ(m["endpoint"], "127.0.0.1");
    EXPECT_EQ(m["metric"], "label");
    // Looks at the raw text because a parsed 1 and 1.000000 compare equal; this pins the six
    // decimals.
    EXPECT_NE(body.find("\"value\":1.000000,"), std::string::npos);
    const std::string tags = m["tags"];
    const std::string prefix = "ds=nerrit,gray=false,port=" + port + ",ret=0,sid=";
    ASSERT_EQ(tags.rfind(prefix, 0), 0u) << tags;
    ASSERT_TRUE(tags.ends_with(",svc=aiservice")) << tags;
    // 14 is the length of ",svc=aiservice". With prefix and suffix cut off, the tags of session 7
    // leave "sid-7".
    sids.insert(tags.substr(prefix.size(), tags.size() - prefix.size() - 14));
  }
  std::set<std::string> want;
  for (int i = 0; i < kSessions; ++i) want.insert("sid-" + std::to_string(i));
  // A set hides duplicates; together with the line count above, equality means one metric for each
  // session.
  EXPECT_EQ(sids, want);
}
}  // namespace
}  // namespace vemor::e2e
