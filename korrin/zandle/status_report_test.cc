/*
 * Tests the report text by itself and then the task that sends it. The text tests set process-wide
 * settings, counters, queues and remembered values and compare the JSON with them. The task tests
 * run a real StatusReport against a local Flume agent on a fake clock, so a period passes only
 * when a test advances the clock. Each step first waits until the task is asleep, because by then
 * its counters have been zeroed and whatever the test adds belongs to the coming period.
 */
#include "korrin/zandle/status_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/eventually.h"
#include "korrin/zandle/test_support.h"
#include "tests/peers/flume_agent/flume_agent.h"

namespace korrin::zandle {
namespace {

using namespace std::chrono_literals;

class StatusReportTest : public testing::ZandleTest {
 protected:
  void SetUp() override {
    ZandleTest::SetUp();
    // Counters and remembered values live as long as the process, so what an earlier test left
    // would show up in this one's report.
    auto& g = gauges();
    g.consumerSendGauge = 0;
    g.consumerHBaseSendGauge = 0;
    g.consumerOSSSendGauge = 0;
    RememberNamePort(0, "", "");
    RememberIP("");
  }
  // n sender queues of capacity cap, as Init installs them.
  void Senders(int n, std::size_t cap) {
    Queues q;
    for (int i = 0; i < n; ++i) q.senders.push_back(std::make_shared<EventQueue>(cap));
    InstallQueues(q);
    // The report takes consumer_num from this number and the channel totals from the queue list,
    // so both must be set to agree.
    SetConsumerClientNum(n);
  }
  // Matches only at the start of a message and looks at all messages logged so far, so one from an
  // earlier period satisfies it at once.
  bool WaitLogged(const std::string& level, const std::string& prefix) {
    return base::Eventually([&] {
      for (const auto& m : log_->Messages(level))
        if (m.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
};

TEST_F(StatusReportTest, DefaultsWithFourIdleSenders) {
  Senders(4, 20000);
  const std::string text = StatusReportText("h", "p");
  // Compares the exact text, so a change of key order or spacing fails here too. The capacity is 4
  // queues of 20000, which makes 80000.
  EXPECT_EQ(text,
            R"({"meta": {"schema": "event", "topic": "event", "version": "v0.3.12"},)"
            R"("parameter": { "trace": { "deliver_enable": true, "dump_enable": false, )"
            R"("spill_enable": true, "flush_retry_count": 5, "consumer_num": 4 }, )"
            R"("consumer": { "buffer_size": 20000, "batch_size": 100, "linger": 5, )"
            R"("flume_host": "h", "flume_port": "p" }, )"
            R"("svc": { "type": "0", "ip": "", "port": "", "svn": ""} },)"
            R"("consumers": { "channel_cap": 80000, "channel_len": 0, "send_gauge": 0, )"
            R"("hbase_send_gauge": 0, "oss_send_gauge": 0 },)"
            R"("flush": { "success_gauge": 0, "spill_gauge": 0, "failed_gauge": 0 },"error": ""})");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

// Every value lands under its own name, and texts that need escaping still parse.
TEST_F(StatusReportTest, ValuesAndEscapedTexts) {
  // The three switches are the opposite of those in the defaults test, so a value fixed in the
  // text would be noticed.
  Configure([](Settings& s) {
    s.DeliverEnable = false;
    s.DumpEnable = true;
    s.SpillEnable = false;
    s.FlushRetryCount = 7;
    s.BuffSize = 3;
    s.BatchSize = 13;
    s.LingerSec = 17;
  });
  Senders(2, 3);
  const auto queues = CurrentQueues();
  // Only the queue lengths are reported, so null events will do. One and two of them make a
  // channel_len of 3, with a channel_cap of 2 times 3.
  ASSERT_TRUE(queues->senders[0]->TryPush(nullptr));
  ASSERT_TRUE(queues->senders[1]->TryPush(nullptr));
  ASSERT_TRUE(queues->senders[1]->TryPush(nullptr));
  auto& g = gauges();
  // Each counter gets a number of its own, so two swapped fields cannot pass.
  g.consumerSendGauge = 21;
  g.consumerHBaseSendGauge = 22;
  g.consumerOSSSendGauge = 23;
  g.flushSuccessGauge = 31;
  g.flushSpillGauge = 32;
  g.flushFailedGauge = 33;

  const char* texts[] = {"say \"hi\"", "C:\\dir\\", "two\nlines", "tab\tcr\r\x01", "plain"};
  for (const std::string t : texts) {
    SCOPED_TRACE(t);
    // The suffixes make each field's text different, so a value under the wrong key is caught.
    RememberNamePort(1, t + "svc", t + "port");
    RememberIP(t + "ip");
    LogErrorLine(t + "error");
    const std::string text = StatusReportText(t + "host", t + "fport");
    // Checked before parsing, since parse throws on invalid text and the message would not show
    // the report.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    const auto j = nlohmann::json::parse(text);
    const auto& trace = j["parameter"]["trace"];
    EXPECT_EQ(trace["deliver_enable"], false);
    EXPECT_EQ(trace["dump_enable"], true);
    EXPECT_EQ(trace["spill_enable"], false);
    EXPECT_EQ(trace["flush_retry_count"], 7);
    EXPECT_EQ(trace["consumer_num"], 2);
    const auto& consumer = j["parameter"]["consumer"];
    EXPECT_EQ(consumer["buffer_size"], 3);
    EXPECT_EQ(consumer["batch_size"], 13);
    EXPECT_EQ(consumer["linger"], 17);
    EXPECT_EQ(consumer["flume_host"], t + "host");
    EXPECT_EQ(consumer["flume_port"], t + "fport");
    const auto& svc = j["parameter"]["svc"];
    EXPECT_EQ(svc["type"], "1");
    EXPECT_EQ(svc["ip"], t + "ip");
    EXPECT_EQ(svc["port"], t + "port");
    EXPECT_EQ(svc["svn"], t + "svc");
    // Comparing whole objects also catches a missing or extra key; the order of keys does not
    // count.
    EXPECT_EQ(j["consumers"], nlohmann::json::parse(
                                  R"({"channel_cap": 6, "channel_len": 3, "send_gauge": 21,
                                      "hbase_send_gauge": 22, "oss_send_gauge": 23})"));
    EXPECT_EQ(j["flush"], nlohmann::json::parse(
                              R"({"success_gauge": 31, "spill_gauge": 32, "failed_gauge": 33})"));
    EXPECT_EQ(j["error"], t + "error");
  }
}

class StatusReportTaskTest : public StatusReportTest {
 protected:
  void SetUp() override {
    StatusReportTest::SetUp();
    ASSERT_TRUE(agent_.Start().ok());
    // Must come before StartReport: a StatusReport takes the library clock when it is built and
    // keeps it.
    TEST_SetClock(clock_);
  }
  void TearDown() override {
    report_.reset();  // before the clock it sleeps on
    agent_.Stop();
    StatusReportTest::TearDown();
  }
  void StartReport(const std::string& host, const std::string& port) {
    report_ = std::make_unique<StatusReport>(host, port);
  }
  // Lets one period pass once the task sleeps in it (its counters zeroed).
  void Period() {
    Sleeping();
    // One second is the shortest period Run allows, so these tests count on HerderInterval being
    // at most 1.
    clock_.Advance(1s);
  }
  // The task sleeps on the clock until a time still ahead: it is not about to wake from the
  // last Advance, so the next one is a period of its own.
  void Sleeping() {
    clock_.WaitForSleepers(1);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(1); }));
  }
  // Calls count from 0. at throws when the call has not arrived, so wait with WaitForCalls first.
  nlohmann::json Body(std::size_t call) const {
    return nlohmann::json::parse(agent_.Calls().at(call).events.at(0).body);
  }

  base::FakeClock clock_;
  flume_agent::FlumeAgent agent_;
  // Declared after the clock and the agent, so member order as well destroys it before them.
  std::unique_ptr<StatusReport> report_;
};

TEST_F(StatusReportTaskTest, OneAppendPerPeriodWithThatPeriodsCounters) {
  gauges().flushSuccessGauge = 99;  // from before the first period: not reported
  LogErrorLine("old error");
  StartReport("127.0.0.1", agent_.port_text());
  // Once the task sleeps, the 99 and the old error have been cleared, and what follows counts
  // towards the first report.
  clock_.WaitForSleepers(1);
  gauges().flushSuccessGauge.fetch_add(3);
  gauges().consumerSendGauge.fetch_add(2);
  LogErrorLine("put \"x\" failed\n");
  Period();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  const auto first = agent_.Calls()[0];
  EXPECT_EQ(first.method, "append");
  ASSERT_EQ(first.events.size(), 1u);
  // The fake clock has stood still since Period advanced it, so this equals the time the task put
  // in "r.k".
  const std::string now_ms = std::to_string(CurrentTimeMillis());
  EXPECT_EQ(first.events[0].headers,
            (std::map<std::string, std::string>{
                {"s.n", "sdk-herder"}, {"k.t", "sdk-herder"}, {"r.k", now_ms}}));
  EXPECT_EQ(Body(0)["flush"]["success_gauge"], 3);
  EXPECT_EQ(Body(0)["consumers"]["send_gauge"], 2);
  EXPECT_EQ(Body(0)["error"], "put \"x\" failed\n");
  EXPECT_EQ(Body(0)["parameter"]["consumer"]["flume_port"], agent_.port_text());

  // The agent can record the call before the task has its reply; this line is logged after the
  // reply, when the send is over.
  ASSERT_TRUE(WaitLogged("debug", "zandle - herder send 1 items to flume successfully."));
  Period();
  ASSERT_TRUE(agent_.WaitForCalls(2));
  EXPECT_EQ(Body(1)["flush"]["success_gauge"], 0);
  EXPECT_EQ(Body(1)["consumers"]["send_gauge"], 0);
  EXPECT_EQ(Body(1)["error"], "");
}

// Four periods pass: one is delivered, one fails on the open connection, one finds no connection,
// and the last is delivered after a reset within that same period.
TEST_F(StatusReportTaskTest, DownAgentLosesOnlyThePeriodsItWasDown) {
  StartReport("127.0.0.1", agent_.port_text());
  Period();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  ASSERT_TRUE(WaitLogged("debug", "zandle - herder send 1 items to flume successfully."));

  agent_.Refuse(true);
  Period();  // the open connection fails
  ASSERT_TRUE(WaitLogged("error", "zandle - herder append error : "));
  Period();  // no connection at all
  ASSERT_TRUE(WaitLogged("error", "zandle - herder flume client not open, now reset it"));
  const auto errors = log_->Messages("error");
  for (const auto& m : errors) {
    if (m.rfind("zandle - herder append error : ", 0) == 0) {
      EXPECT_EQ(m.back(), '\n') << m;
    }
  }

  // If the agent came back before that reset was over, the third period's report could still be
  // sent and the count of two calls would fail.
  Sleeping();  // the reset after it has failed too
  agent_.Refuse(false);
  gauges().flushFailedGauge.fetch_add(4);
  // Advances directly, because Sleeping above has already made sure that the task is in its next
  // sleep.
  clock_.Advance(1s);
  ASSERT_TRUE(agent_.WaitForCalls(2));
  const auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2u);  // nothing from the two periods without an agent
  // The 4 was added after the last zeroing, so the report sent right after reconnecting carries
  // that period's own count.
  EXPECT_EQ(Body(1)["flush"]["failed_gauge"], 4);
}

// With both texts empty the client has nothing to connect to, so the expected outcome is a logged
// failure. The order of the two messages is not checked, as WaitLogged searches the whole log.
TEST_F(StatusReportTaskTest, EmptyAddressIsNotReplacedByADefault) {
  StartReport("", "");
  Period();
  ASSERT_TRUE(WaitLogged("error", "zandle - herder flume client not open, now reset it"));
  EXPECT_TRUE(WaitLogged("error", "zandle - flume client prepare failed with error :"));
}

}  // namespace
}  // namespace korrin::zandle
