#include "rulk/src/load_balance.h"

#include <gtest/gtest.h>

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

TEST_F(RoundRobinTest, FailingEndpointIsSetBack) {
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

TEST_F(RoundRobinTest, NoSetBackWhenTheMiddleLiesAhead) {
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

TEST_F(RoundRobinTest, UnusableTextsAndDuplicatesMakeNoEntry) {
  rr_.update_all({"h:p:x", "", "h", "h:abc", "h:99999999999", "h:1x", "d:5", "d:5"});
  EXPECT_EQ(rr_.names(), (std::vector<std::string>{"d:5"}));
  rr_.update_all({"h:p:x"});
  EXPECT_EQ(Next(), "<none>");
  rr_.add("n:7");
  rr_.add("n:7");
  EXPECT_EQ(rr_.names(), (std::vector<std::string>{"n:7"}));
  rr_.remove("n:7");
  rr_.remove("n:7");
  EXPECT_TRUE(rr_.names().empty());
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
