/*
 * Runs the repeat limit and the choice of sink through Thrift's real output function, and checks
 * the line-kind rule by direct calls. The fixture clears the dispatcher's process-wide state, puts
 * a hand-moved clock under the limit and installs a host sink that collects lines. A line goes
 * from a failed TSocket open, or a direct GlobalOutput call, through the dispatcher into that
 * collector, which Take reads and empties.
 */
#include "korrin/internal/flume/thrift_output.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <thrift/TOutput.h>

#include "korrin/internal/flume/connection.h"
#include "korrin/internal/flume/thrift_output_testing.h"
#include "tests/peers/flume_agent/flume_agent.h"

namespace korrin::flume {
namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  // The sink holds a bare pointer to this object, so no line may be sent through it once the
  // object is gone.
  ThriftSink Sink() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ThriftOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetThriftOutput();
    TEST_SetThriftOutputClock(clock_);
    RouteThriftOutput();
    SetThriftSink(lines_.Sink());
  }
  void TearDown() override {
    // Drops the sink that points at lines_, and the next call the pointer to clock_, before both
    // members are destroyed.
    TEST_ResetThriftOutput();
    TEST_SetThriftOutputClock(base::Clock::Real());
  }
  base::FakeClock clock_;
  Lines lines_;
};

TEST(ThriftLineKindTest, AddressAndNumbersAreNotPartOfTheKind) {
  struct Case {
    const char* line;
    const char* kind;
  } cases[] = {
      {"TSocket::open() connect() <Host: 127.0.0.1 Port: 4545>Connection refused",
       "TSocket::open() connect()"},
      {"TSocket::read() THRIFT_EAGAIN (timed out) after 10000.5 ms",
       "TSocket::read() THRIFT_EAGAIN (timed out) after . ms"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ThriftLineKind(c.line), c.kind);
  }
  EXPECT_EQ(ThriftLineKind(std::string(500, 'x')).size(), 96u);
}

// The failed opens of a refused agent: TSocket's own line once, then once per 10 s with the
// count of those left out.
TEST_F(ThriftOutputTest, FailedOpensOfARefusedAgentAreCounted) {
  flume_agent::FlumeAgent agent;
  ASSERT_TRUE(agent.Start().ok());
  agent.Refuse(true);
  Connection c("127.0.0.1", agent.port_text(), Connection::Options{300ms, 16384000});
  // The fake clock stands still, so all 50 failures fall at one instant: the first line passes and
  // 49 are counted.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(c.Connect().ok());
  const auto first = lines_.Take();
  ASSERT_EQ(first.size(), 1u) << (first.empty() ? "" : first.back());
  // "TSocket::open() error on socket (after THRIFT_POLL) <Host: 127.0.0.1 Port: N>: ..."
  EXPECT_EQ(first[0].rfind("TSocket::open() ", 0), 0u) << first[0];
  EXPECT_NE(first[0].find("<Host: 127.0.0.1 Port: " + agent.port_text() + ">"), std::string::npos)
      << first[0];
  const std::string kind = ThriftLineKind(first[0]);

  // A full interval later the 51st failure is admitted with a count of 49, which Dispatch sends
  // ahead of the line itself.
  clock_.Advance(10s);
  ASSERT_FALSE(c.Connect().ok());
  const auto later = lines_.Take();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], "49 more lines like \"" + kind + "\" left out");
  EXPECT_EQ(later[1], first[0]);
}

TEST_F(ThriftOutputTest, TheHostSinkComesBeforeAnOfferedOneAndOnlyTheFirstOfferCounts) {
  Lines offered, later;
  OfferThriftSink(offered.Sink());
  OfferThriftSink(later.Sink());
  // The kinds differ in words because digits are dropped: "kind 1" and "kind 2" would both be
  // "kind", and the second would be held back.
  apache::thrift::GlobalOutput("kind one");
  EXPECT_EQ(lines_.Take(), std::vector<std::string>{"kind one"});
  SetThriftSink(nullptr);  // the host gives its sink up: the first offer takes the lines
  apache::thrift::GlobalOutput("kind two");
  EXPECT_EQ(offered.Take(), std::vector<std::string>{"kind two"});
  EXPECT_TRUE(later.Take().empty());
  // A library asking for the output again changes nothing.
  RouteThriftOutput();
  // Still the same fake instant, so this repeat is held back: routing again did not reset the
  // limit.
  apache::thrift::GlobalOutput("kind two");
  apache::thrift::GlobalOutput("kind three");
  EXPECT_EQ(offered.Take(), std::vector<std::string>{"kind three"});
}

}  // namespace
}  // namespace korrin::flume
