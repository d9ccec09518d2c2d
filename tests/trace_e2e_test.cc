// End to end: vemor sends its spans in batches to a Flume agent (the stand-in agent program) and
// reports the tracing library's state there every second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korrin/vrindle/span_batch.h"
#include "tests/e2e_messages.h"
#include "tests/flume_agent_process.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

// The agent's events of one kind ("trace" or "sdk-herder").
std::vector<nlohmann::json> EventsOf(const AgentProcess& agent, const std::string& kind) {
  std::vector<nlohmann::json> out;
  auto lines = agent.Lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto ev = nlohmann::json::parse(lines[i], nullptr, false);
    if (ev.is_object() && ev["headers"].value("s.n", "") == kind) out.push_back(ev);
  }
  return out;
}

TEST(VemorTraceE2E, SpansLeaveInBatchesAndTheLibraryReportsItsState) {
  AgentProcess agent;
  const std::string agent_port = agent.WaitPort();
  ASSERT_FALSE(agent_port.empty());
  std::string config = TestConfig();
  const std::string off = "[trace]\nable = 0\n";
  config.replace(config.find(off), off.size(),
                 "[trace]\nable = 1\nhost = \"127.0.0.1\"\nport = " + agent_port +
                     "\nbackend = 1\nbatch = 3\nlinger = 30\nspill = \"spill\"\n");
  VemorProcess p(config, StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();

  // Each call flushes its handler's span, then the call's span: the third span fills the batch.
  for (int i = 0; i < 2; ++i) {
    brask::utils::ResData res;
    ASSERT_TRUE(p.Call(Request("AIDetect", "", "", protocol::LoaderInput().Encode()), &res).ok());
    ASSERT_EQ(res.Code, 0);
  }
  std::vector<nlohmann::json> spans;
  ASSERT_TRUE(base::Eventually([&] { return !(spans = EventsOf(agent, "trace")).empty(); }))
      << p.err();
  ASSERT_EQ(spans.size(), 1u);
  const nlohmann::json& ev = spans[0];
  EXPECT_EQ(ev["call"], "append");
  const std::string key = ev["headers"]["r.k"];
  EXPECT_TRUE(key.ends_with("#s#3")) << key;
  std::string body;
  ASSERT_TRUE(flume_agent::Unbase64(ev["body"], &body));
  korrin::vrindle::SpanBatch batch;
  ASSERT_TRUE(batch.Unmarshal(body).ok());
  ASSERT_EQ(batch.Ids.size(), 3u);
  EXPECT_EQ(batch.Names, (std::vector<std::string>{"AIDetect", "AIDetect", "AIDetect"}));
  EXPECT_TRUE(batch.Ids[0].ends_with("0.1")) << batch.Ids[0];  // the handler's span
  EXPECT_FALSE(batch.Ids[1].ends_with(".1")) << batch.Ids[1];  // the call's span
  EXPECT_TRUE(batch.Ids[2].ends_with("0.1")) << batch.Ids[2];
  EXPECT_EQ(batch.TraceIds[0], batch.TraceIds[1]);
  EXPECT_NE(batch.TraceIds[0], batch.TraceIds[2]);
  EXPECT_EQ(key, batch.TraceIds[0] + "#" + batch.Ids[0] + "#s#3");
  EXPECT_EQ(ev["headers"]["timestamp"], batch.TraceIds[0].substr(8, 13));
  const std::string port = p.addr().substr(p.addr().rfind(':') + 1);
  EXPECT_EQ(batch.Endpoint,
            "aiservice\x1d"
            "2130706433\x1d" +
                port);

  std::vector<nlohmann::json> reports;
  ASSERT_TRUE(base::Eventually([&] { return !(reports = EventsOf(agent, "sdk-herder")).empty(); }));
  const nlohmann::json& rep = reports.back();
  EXPECT_EQ(rep["headers"]["k.t"], "sdk-herder");
  std::string text;
  ASSERT_TRUE(flume_agent::Unbase64(rep["body"], &text));
  auto r = nlohmann::json::parse(text);
  EXPECT_EQ(r["parameter"]["trace"]["consumer_num"], 1);
  EXPECT_EQ(r["consumers"]["channel_cap"], 100000);
  EXPECT_EQ(r["parameter"]["consumer"]["batch_size"], 3);
  EXPECT_EQ(r["parameter"]["consumer"]["linger"], 30);
  EXPECT_EQ(r["parameter"]["svc"]["svn"], "aiservice");
}

}  // namespace
}  // namespace vemor::e2e
