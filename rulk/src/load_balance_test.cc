#include "rulk/src/load_balance.h"

#include <gtest/gtest.h>

#include "rulk/src/rulk_testing.h"

namespace halcor::rulk {
namespace {

class RoundRobinTest : public ::testing::Test {
 protected:
  std::string Next() {
    auto e = rr_.get_endpoint();
    return e ? e->name : "<none>";
  }
  void Fail(const std::string& name) {
    auto e = ParseEndpoint(name);
    rr_.report(e, 30001);
  }
  base::FakeClock clock_;
  RoundRobin rr_{5000, clock_};
};

TEST_F(RoundRobinTest, RotatesLeastRecentlyUsed) {
  rr_.update_all({"a:1", "b:2", "c:3"});
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    got.push_back(Next());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c:3", "a:1", "b:2", "c:3"}));
}

TEST_F(RoundRobinTest, FailingEndpointIsSetAside) {
  rr_.update_all({"a:1", "b:2", "c:3"});
  Fail("b:2");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    got.push_back(Next());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "c:3", "a:1", "c:3"}));
  clock_.Advance(std::chrono::milliseconds(6000));
  EXPECT_EQ(Next(), "a:1");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Next(), "c:3");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Next(), "b:2");
}

TEST_F(RoundRobinTest, NoSetAsideWhenTheMiddleLiesAhead) {
  rr_.update_all({"a:1", "b:2"});
  Fail("a:1");
  Fail("b:2");  // a lies ahead: b stays in rotation
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Next(), "b:2");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Next(), "b:2");
}

TEST_F(RoundRobinTest, SingleEndpointIsStillHandedOut) {
  rr_.update_all({"a:1"});
  Fail("a:1");
  EXPECT_EQ(Next(), "a:1");
  auto e = ParseEndpoint("a:1");
  rr_.report(e, 0);  // nothing
  EXPECT_EQ(Next(), "a:1");
}

// A set-aside endpoint whose time has come gets one trial call: while it runs, the others are
// handed out; a failed trial sets it aside again (whatever the others' times), a success brings
// it back into the rotation.
TEST_F(RoundRobinTest, ASetAsideEndpointGetsOneTrialPerInterval) {
  rr_.update_all({"a:1", "b:2"});
  Fail("a:1");
  clock_.Advance(std::chrono::milliseconds(5001));
  EXPECT_EQ(Next(), "b:2");
  clock_.Advance(std::chrono::milliseconds(1));
  auto trial = rr_.get_endpoint();
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->name, "a:1");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    got.push_back(Next());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b:2", "b:2", "b:2"}));
  rr_.report(trial, 30114);  // b's time is now: a is set aside all the same
  clock_.Advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(Next(), "b:2");
  clock_.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(Next(), "b:2");
  clock_.Advance(std::chrono::milliseconds(1));
  trial = rr_.get_endpoint();
  EXPECT_EQ(trial->name, "a:1");
  rr_.report(trial, 0);  // answered: back in the rotation at once
  got.clear();
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    got.push_back(Next());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b:2", "a:1", "b:2", "a:1"}));
}

// A miss (a call that ran out its caller's budget) tells against its gateway only when the gateway
// has sent nothing (no completed connect, no answer) for longer than the library's own time-out of
// that phase, or when kMissesInARow such misses came with no answer between them and the first
// began more than the receive time-out ago. Connect 500 ms, receive 3000 ms; times in ms.
TEST(GatewaySignsTest, TellsHasteFromSilence) {
  struct Miss {
    int64_t began, now;
    bool connecting;
    bool set_aside;
  };
  struct Case {
    const char* name;
    std::vector<Miss> misses;
    const char* between;  // "connected" or "answered" after the first miss, or ""
  };
  const Case cases[] = {
      {"connects that hang",
       {{0, 200, true, false}, {300, 500, true, false}, {400, 600, true, true}},
       ""},
      {"a completed connect in between",
       {{0, 200, true, false}, {300, 500, true, false}, {400, 600, true, false}},
       "connected"},
      {"replies that never come",
       {{0, 200, false, false},
        {250, 450, false, false},
        {500, 700, false, false},
        {2900, 3100, false, true}},
       "connected"},
      {"a slow gateway that answers late",
       {{0, 30, false, false},
        {40, 70, false, false},
        {80, 110, false, false},
        {3100, 3130, false, false}},
       "answered"},
      {"an idle gateway asked again", {{100000, 100030, false, false}}, ""},
      {"one miss as long as the receive time-out", {{0, 3001, false, true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySigns signs;
    for (std::size_t i = 0; i < c.misses.size(); ++i) {
      const Miss& r = c.misses[i];
      EXPECT_EQ(signs.missed(r.began, r.now, r.connecting, 500, 3000), r.set_aside) << i;
      if (std::string(c.between) == "connected") signs.connected();
      if (std::string(c.between) == "answered") signs.answered();
    }
  }
}

TEST_F(RoundRobinTest, UnusableTextsAndDuplicatesMakeNoEntry) {
  rr_.update_all({"h:p:x", "", "h", "h:abc", "h:99999999999", "h:1x", "d:5", "d:5"});
  EXPECT_EQ(rulk_testing::HandOutRound(rr_), (std::vector<std::string>{"d:5"}));
  rr_.update_all({"h:p:x"});
  EXPECT_EQ(Next(), "<none>");
  rr_.add("n:7");
  rr_.add("n:7");
  EXPECT_EQ(rulk_testing::HandOutRound(rr_), (std::vector<std::string>{"n:7"}));
  rr_.remove("n:7");
  rr_.remove("n:7");
  EXPECT_TRUE(rulk_testing::HandOutRound(rr_).empty());
}

TEST(EndpointTest, Parse) {
  auto e = ParseEndpoint(" 127.0.0.1 : 9090 ");
  EXPECT_TRUE(e->usable);
  EXPECT_EQ(e->host, "127.0.0.1");
  EXPECT_EQ(e->port, 9090);
  auto bad = ParseEndpoint("x:");
  EXPECT_FALSE(bad->usable);
  EXPECT_EQ(bad->host, "unknown");
  EXPECT_EQ(bad->port, 0);
}

}  // namespace
}  // namespace halcor::rulk
