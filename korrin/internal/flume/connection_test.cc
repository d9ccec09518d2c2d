/*
 * Runs the connection against a scripted agent and checks both what the caller gets back and what
 * the agent recorded. The first two tests need no agent; the others share a fixture that starts a
 * new one for each test. Script lines up replies for the coming calls, SetDefault changes the
 * reply used without a script, and Calls, Events and connections() tell what arrived. Events carry
 * numbered keys, so loss, repetition or a change of order shows.
 */
#include "korrin/internal/flume/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/peers/flume_agent/flume_agent.h"

namespace korrin::flume {
namespace {

using namespace std::chrono_literals;
using flume_agent::Reply;

Event Ev(std::string key, std::string body) {
  return Event{{{"k", std::move(key)}}, std::move(body)};
}

TEST(JoinHostPortTest, BracketsOnlyHostsWithAColon) {
  // An IPv6 zone such as %eth0 stays inside the brackets, and an empty host still yields a colon
  // and the port.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {{"127.0.0.1", "127.0.0.1:4545"},
               {"agent.local", "agent.local:4545"},
               {"::1", "[::1]:4545"},
               {"fe80::1%eth0", "[fe80::1%eth0]:4545"},
               {"", ":4545"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(JoinHostPort(c.host, "4545"), c.want);
  }
}

TEST(ConnectionTest, PrepareRefusesPortsThatAreNotTcpPorts) {
  // "" and "abc" hold no number, "12x" has a rest, and "0", "70000" and "-1" parse but lie outside
  // the range.
  for (const char* port : {"", "abc", "0", "70000", "12x", "-1"}) {
    SCOPED_TRACE(port);
    Connection c("127.0.0.1", port);
    base::Status s = c.Prepare();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.text().find("invalid port"), std::string::npos) << s.text();
    EXPECT_FALSE(c.prepared());
  }
}

class ConnectionAgentTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body.
  void SetUp() override { ASSERT_TRUE(agent_.Start().ok()); }
  Connection::Options Short() {
    Connection::Options o;
    // A stalled reply lasts the whole time-out, so the default of 10 s would slow the tests down.
    o.timeout = 300ms;
    return o;
  }
  flume_agent::FlumeAgent agent_;
};

TEST_F(ConnectionAgentTest, DeliversEventsAndReportsEveryStatus) {
  Connection c("127.0.0.1", agent_.port_text());
  ASSERT_TRUE(c.Connect().ok());
  ASSERT_TRUE(c.IsOpen());
  struct Case {
    Reply reply;
    AgentStatus want;
  } cases[] = {{Reply::kOk, AgentStatus::kOk},
               {Reply::kFailed, AgentStatus::kFailed},
               {Reply::kError, AgentStatus::kError},
               {Reply::kUnknown, AgentStatus::kUnknown}};
  // Two replies for each case, one for Append and one for AppendBatch.
  for (const auto& tc : cases) agent_.Script({tc.reply, tc.reply});
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string binary("a\0b\xff", 4);
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(flume_agent::ReplyName(tc.reply));
    auto one = c.Append(Ev(std::to_string(n++), binary));
    ASSERT_TRUE(one.ok()) << one.status().text();
    EXPECT_EQ(*one, tc.want);
    // Each round uses three keys, one above and two here: 0, then 1 and 2, and so on up to 11.
    auto batch = c.AppendBatch({Ev(std::to_string(n), "x"), Ev(std::to_string(n + 1), "y")});
    n += 2;
    ASSERT_TRUE(batch.ok()) << batch.status().text();
    EXPECT_EQ(*batch, tc.want);
  }
  // The type is spelled out because bare braces would fit both the span and the vector overload.
  // The eight scripted replies are used up by now, so the agent answers with its default.
  auto empty = c.AppendBatch(std::vector<Event>{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, AgentStatus::kOk);

  auto calls = agent_.Calls();
  // Four rounds of two calls, and the empty batch.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].method, "append");
  EXPECT_EQ(calls[1].method, "appendBatch");
  EXPECT_TRUE(calls[8].events.empty());
  auto events = agent_.Events();
  // Four rounds of three events; those answered with a failure status are recorded too.
  ASSERT_EQ(events.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(events[i].headers.at("k"), std::to_string(i));
  EXPECT_EQ(events[0].body, binary);
  // A bad status is a complete reply, so it does not cost the connection.
  EXPECT_EQ(agent_.connections(), 1u);
}

TEST_F(ConnectionAgentTest, BrokenRepliesAreErrorsAndReconnectingRecovers) {
  for (Reply bad : {Reply::kCloseMidReply, Reply::kGarbage, Reply::kStall}) {
    SCOPED_TRACE(flume_agent::ReplyName(bad));
    Connection c("127.0.0.1", agent_.port_text(), Short());
    ASSERT_TRUE(c.Connect().ok());
    agent_.Script({bad});
    auto r = c.AppendBatch({Ev("1", "x")});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.status().text().empty());
    // Needed before reconnecting: Connect returns at once while the socket still counts as open,
    // and parts of the broken reply could remain buffered.
    c.Close();
    EXPECT_FALSE(c.IsOpen());
    ASSERT_TRUE(c.Connect().ok());
    auto again = c.AppendBatch({Ev("2", "y")});
    ASSERT_TRUE(again.ok()) << again.status().text();
    EXPECT_EQ(*again, AgentStatus::kOk);
  }
  // Three kinds of broken reply, with two connections each.
  EXPECT_EQ(agent_.connections(), 6u);
}

TEST_F(ConnectionAgentTest, RefusedAgentIsAnErrorNotAnException) {
  agent_.Refuse(true);
  Connection c("127.0.0.1", agent_.port_text(), Short());
  EXPECT_FALSE(c.Connect().ok());
  EXPECT_FALSE(c.IsOpen());
  // The failed Connect left the client prepared but its socket closed, so the call is turned down
  // before anything is sent.
  auto r = c.AppendBatch({Ev("1", "x")});
  EXPECT_FALSE(r.ok());

  agent_.Refuse(false);
  // No Close is needed in between; Connect reuses what the failed attempt had prepared.
  ASSERT_TRUE(c.Connect().ok());
  auto ok = c.Append(Ev("2", "y"));
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  EXPECT_EQ(*ok, AgentStatus::kOk);
  ASSERT_EQ(agent_.Events().size(), 1u);
  EXPECT_EQ(agent_.Events()[0].headers.at("k"), "2");
}

TEST_F(ConnectionAgentTest, Ipv6HostIsResolvedBareAndShownInBrackets) {
  // The agent listens on IPv4 only; the host text reaches the resolver bare, so an IPv6 literal
  // is accepted by Prepare (and fails only at connecting).
  Connection c("::1", agent_.port_text(), Short());
  EXPECT_TRUE(c.Prepare().ok());
  EXPECT_FALSE(c.Connect().ok());
  EXPECT_EQ(c.Append(Ev("1", "x")).status().text(),
            "flume connection to [::1]:" + agent_.port_text() + " is not open");
}

// A call that an agent never answers ends as soon as another thread interrupts the connection
// (the stop does so), far inside the time-out; a later connect fails at once.
TEST_F(ConnectionAgentTest, InterruptEndsACallTheAgentNeverAnswers) {
  agent_.SetDefault(Reply::kStall);
  Connection::Options o;
  o.timeout = 60s;  // what would hold the call without the interrupt
  Connection c("127.0.0.1", agent_.port_text(), o);
  ASSERT_TRUE(c.Connect().ok());
  std::thread stop([&] {
    // Waiting until the agent has the call makes the interrupt hit a pending read, not a
    // connection still idle.
    ASSERT_TRUE(agent_.WaitForCalls(1));
    c.Interrupt();
  });
  const auto r = c.AppendBatch({Ev("a", "1")});
  // Joined before the checks, as a thread still joinable when destroyed would end the program.
  stop.join();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(c.interrupted());
  c.Close();
  // Close discards the socket but not the interrupted flag, so Connect prepares afresh and then
  // stops at that flag.
  EXPECT_FALSE(c.Connect().ok());
  agent_.ReleaseStalls();
}

}  // namespace
}  // namespace korrin::flume
