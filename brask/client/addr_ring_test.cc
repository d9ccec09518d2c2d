#include "brask/client/addr_ring.h"

#include <gtest/gtest.h>

#include <set>

#include "brask/client/balancer.h"
#include "brask/client/discovery.h"
#include "brask/client/errors.h"
#include "brask/client/load_balance.h"

namespace brask::client {
namespace {

using V = std::vector<std::string>;

TEST(AddrRingTest, InsertGoesAfterTheHeadAndRotatingReadsMoveOn) {
  AddrRing r;
  for (const char* a : {"a", "b", "c"}) r.Insert(a);
  r.Insert("b");  // present already
  EXPECT_EQ(r.NextInList(0), (V{"a", "c", "b"}));
  // s = 2 three times starts at 1, 2, 0.
  EXPECT_EQ(r.NextInList(2), (V{"c", "b"}));
  EXPECT_EQ(r.NextInList(2), (V{"b", "a"}));
  EXPECT_EQ(r.NextInList(2), (V{"a", "c"}));
  AddrRing two;
  two.Insert("x");
  two.Insert("y");
  EXPECT_EQ(two.NextInList(5), (V{"y", "x", "y", "x", "y"}));
}

TEST(AddrRingTest, DeleteKeepsTheRingAndAnEmptyRingReadsNothing) {
  AddrRing r;
  for (const char* a : {"a", "b", "c"}) r.Insert(a);
  r.Delete("zz");  // unknown
  r.Delete("a");   // the head: its successor takes over
  EXPECT_EQ(r.NextInList(0), (V{"c", "b"}));
  r.Delete("c");
  r.Delete("b");
  EXPECT_EQ(r.Len(), 0);
  EXPECT_TRUE(r.NextInList(0).empty());
  EXPECT_TRUE(r.NextInList(3).empty());
  EXPECT_EQ(r.Next(), "");
}

TEST(AddrRingTest, TestAddressTextFillsProcessWideRings) {
  ASSERT_TRUE(ParseTestAddrs("ringecho@a;b;c,ringx@d").ok());
  ASSERT_NE(TestRing("ringecho"), nullptr);
  EXPECT_EQ(TestRing("ringecho")->NextInList(0), (V{"a", "c", "b"}));
  EXPECT_EQ(TestRing("ringx")->NextInList(0), (V{"d"}));
  EXPECT_EQ(TestRing("ringnone"), nullptr);

  struct Case {
    const char* text;
    const char* stored;
  };
  const Case bad[] = {{"", nullptr},
                      {"ringok1@a,ringnoat", "ringok1"},  // pieces before the error stay
                      {"ringok2@a;;b", nullptr},
                      {"ringok3@", nullptr},
                      {"ringok4@a;", nullptr}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTestAddrs(c.text), EBADADDRCFG());
    if (c.stored) {
      EXPECT_NE(TestRing(c.stored), nullptr);
    }
  }
  EXPECT_EQ(TestRing("ringok2"), nullptr);
}

TEST(DiscoveryTest, ChangesReachCachedServicesAndTheCallbacks) {
  ASSERT_TRUE(ParseTestAddrs("discsvc@a;b").ok());
  auto sd = std::make_shared<serviceDiscovery>(nullptr);
  std::vector<std::string> seen;
  sd->AddCallback([&](const std::string& svc, const std::string& ev, const V& addrs) {
    std::string line = svc + " " + ev;
    for (const auto& a : addrs) line += " " + a;
    seen.push_back(line);
  });
  EXPECT_FALSE(sd->OnServiceInstanceChanged("discsvc", {{"INSTANCEADDED", {"c"}}}));  // not cached
  EXPECT_FALSE(sd->OnServiceInstanceConfigChanged("discsvc", "c", true));
  auto s = sd->findAll("1.0.0", "discsvc", "L", nullptr);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(seen, (V{"discsvc INSTANCEADDED a b"}));
  EXPECT_TRUE(sd->OnServiceInstanceChanged(
      "discsvc", {{"INSTANCEADDED", {"a", "c"}}, {"INSTANCEREMOVE", {"b"}}, {"OTHER", {"a"}}}));
  EXPECT_EQ((*s)->addrs.NextInList(0).second, (V{"a", "c"}));  // a present already: unchanged
  EXPECT_EQ(seen.size(), 4u);                                  // every event reaches the callbacks
  EXPECT_EQ(seen[1], "discsvc INSTANCEADDED a c");
  EXPECT_EQ(seen[2], "discsvc INSTANCEREMOVE b");
  EXPECT_TRUE(sd->OnServiceInstanceConfigChanged("discsvc", "a", false));  // invalid: leaves
  EXPECT_EQ((*s)->addrs.NextInList(0).second, (V{"c"}));
  EXPECT_TRUE(sd->OnServiceInstanceConfigChanged("discsvc", "d", true));
  EXPECT_EQ((*s)->addrs.NextInList(0).second, (V{"c", "d"}));
  EXPECT_EQ(seen.size(), 4u);  // configuration changes call no callback
  EXPECT_TRUE(sd->OnServiceConfigChanged());
}

// An update that would leave no provider while one was reached lately keeps the last list (and
// tells the callbacks nothing yet), until an update names providers (their list replaces the
// kept one) or the kept ones fail. Without a provider reached lately the list empties as named.
TEST(DiscoveryTest, AnUpdateThatWouldEmptyTheListKeepsProvidersReachedLately) {
  ASSERT_TRUE(ParseTestAddrs("keepsvc@a;b").ok());
  auto sd = std::make_shared<serviceDiscovery>(nullptr);
  std::set<std::string> reached{"a"};
  sd->SetReached([&](const std::string& addr) { return reached.count(addr) > 0; });
  V seen;
  sd->AddCallback([&](const std::string&, const std::string& ev, const V& addrs) {
    std::string line = ev;
    for (const auto& a : addrs) line += " " + a;
    seen.push_back(line);
  });
  auto s = sd->findAll("1.0.0", "keepsvc", "L", nullptr);
  ASSERT_TRUE(s.ok());
  auto ring = [&] { return (*s)->addrs.NextInList(0).second; };
  seen.clear();
  // Removing some leaves the others, as named.
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEREMOVE", {"b"}}}));
  EXPECT_EQ(ring(), V{"a"});
  // Removing the last one, reached lately, keeps it; so does its configuration turning invalid.
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEREMOVE", {"a"}}}));
  EXPECT_TRUE(sd->OnServiceInstanceConfigChanged("keepsvc", "a", false));
  EXPECT_EQ(ring(), V{"a"});
  EXPECT_EQ(seen, V{"INSTANCEREMOVE b"});
  // A new list replaces the kept one.
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEADDED", {"c", "d"}}}));
  EXPECT_EQ(ring(), (V{"d", "c"}));
  EXPECT_EQ(seen, (V{"INSTANCEREMOVE b", "INSTANCEADDED c d", "INSTANCEREMOVE a"}));
  // Kept again (c reached lately) until the kept ones fail, one after the other.
  reached = {"c"};
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEREMOVE", {"c", "d"}}}));
  EXPECT_EQ(ring(), (V{"d", "c"}));
  sd->KeptFailed("d");
  EXPECT_EQ(ring(), V{"c"});
  sd->KeptFailed("x:1");  // not kept: nothing changes
  sd->KeptFailed("c");
  EXPECT_TRUE(ring().empty());
  EXPECT_EQ(seen.back(), "INSTANCEREMOVE c");
  // Nobody reached lately: the update empties the list as it says.
  reached.clear();
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEADDED", {"e"}}}));
  EXPECT_TRUE(sd->OnServiceInstanceChanged("keepsvc", {{"INSTANCEREMOVE", {"e"}}}));
  EXPECT_TRUE(ring().empty());
  EXPECT_EQ(seen.back(), "INSTANCEREMOVE e");
}

TEST(BalancerTest, ModeTextsNBestAndParamsText) {
  const std::pair<int, const char*> modes[] = {
      {0, "RoundRobin"}, {1, "Hash"},           {2, "Remote"},         {3, "ConHash"},
      {4, "TopKHash"},   {7, "Invalid-LBMode"}, {-1, "Invalid-LBMode"}};
  for (auto [m, text] : modes) EXPECT_EQ(LBModeString(m), text);
  EXPECT_EQ(LBParams().WithNBest(0).nbest, 0);
  EXPECT_EQ(LBParams().WithRetry(true).WithNBest(0).nbest, 1);
  EXPECT_EQ(LBParams().WithRetry(true).WithNBest(3).nbest, 3);
  EXPECT_EQ(LBParams().WithName("n").WithSvc("s").WithNBest(2).String(),
            "name:n,svc:s,catgory:,nbest:2,try:0");
}

TEST(BalancerTest, RoundRobinOverTheTestRing) {
  ASSERT_TRUE(ParseTestAddrs("rrsvc@a;b;c").ok());
  rrLB lb(std::make_shared<serviceDiscovery>(nullptr));
  LBParams p;
  p.WithSvc("rrsvc").WithNBest(2);
  auto f1 = lb.Find(p);
  ASSERT_TRUE(f1.ok());
  EXPECT_EQ(f1->candidates, (V{"c", "b"}));
  EXPECT_EQ(f1->all, (V{"a", "c", "b"}));
  EXPECT_EQ(lb.Find(p)->candidates, (V{"b", "a"}));
  p.WithNBest(0);  // the whole ring
  EXPECT_EQ(lb.Find(p)->candidates, (V{"a", "c", "b"}));
  EXPECT_EQ(lb.Find(LBParams().WithSvc("rr-none").WithNBest(1)).status(), INVALIDPELKIN());
}

TEST(FrontTest, HandlesNameTheirAddress) {
  struct Case {
    std::string handle;
    std::string want;
  };
  const Case good[] = {{"10A0000011F90abcdefghijklm", "10.0.0.1:8080"},
                       {"x7F000001ffff", "127.0.0.1:65535"},
                       {"07f000001000A", "127.0.0.1:10"}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.handle);
    auto a = HandleAddr(c.handle);
    ASSERT_TRUE(a.ok()) << a.status().text();
    EXPECT_EQ(*a, c.want);
  }
  for (std::string bad : {"", "17F0000011F9", "1zz0000011F90abcdefghijklm", "17F000001+1F90ab",
                          "1-10000011F90abcdef"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HandleAddr(bad).status(), EBADHANDLE());
  }
}

}  // namespace
}  // namespace brask::client
