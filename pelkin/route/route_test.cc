/*
 * Checks the decoding of rules and the filter together, feeding JSON text in and comparing the
 * addresses that come out. Each table case filters a fresh list of P1, P2 and P3, so an answer
 * with all three means that no rule took effect. The last test compares pointers instead, to show
 * that records are passed on and not copied.
 */
#include "pelkin/route/route.h"

#include <gtest/gtest.h>

namespace pelkin::route {
namespace {

using common::InstanceList;

InstanceList Providers() {
  InstanceList out;
  for (const char* a : {"P1", "P2", "P3"}) {
    auto p = std::make_shared<common::ServiceInstance>();
    p->Addr = a;
    out.push_back(p);
  }
  return out;
}

// Keeps order and duplicates, so the comparisons cover both.
std::vector<std::string> Addrs(const InstanceList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Addr);
  return out;
}

TEST(RouteTest, FilterFollowsTheFirstRuleNamingTheConsumer) {
  const std::string a_rule = R"({"Consumer":["A"],"Provider":["P2","P9"]})";
  const std::string reserve_p1 = R"({"Consumer":["X"],"Provider":["P1"],"Only":"Y"})";
  struct Case {
    std::string payload;
    std::string consumer;
    std::vector<std::string> want;
  };
  // In the fifth case P1 is reserved for X, yet A gets P3,P1,P3, because the rule naming A decides
  // alone. Keys match in any letter case, but consumer names and "Y" do not. An empty Provider
  // list hides everything, whereas a rule that cannot be decoded hides nothing. In the last case
  // the invalid byte is replaced by U+FFFD while decoding, so the consumer spelled with that
  // character matches.
  const Case cases[] = {
      {"[" + a_rule + "]", "A", {"P2"}},
      {"[" + a_rule + "]", "B", {"P1", "P2", "P3"}},
      {"[" + reserve_p1 + "," + a_rule + "]", "B", {"P2", "P3"}},
      {"[" + reserve_p1 + "," + a_rule + "]", "A", {"P2"}},
      {"[" + reserve_p1 + R"(,{"Consumer":["A"],"Provider":["P3","P1","P3"]}])",
       "A",
       {"P3", "P1", "P3"}},
      {R"([{"Consumer":["X"],"Provider":["P1"],"Only":"y"}])", "B", {"P1", "P2", "P3"}},
      {R"([{"Consumer":["X"],"Provider":["P1"],"Only":"YES"}])", "B", {"P1", "P2", "P3"}},
      {R"([{"Consumer":["A"],"Provider":[]}])", "A", {}},
      {R"([{"consumer":["A"],"PROVIDER":["P3"],"id":"r1","extra":1}])", "A", {"P3"}},
      {R"([{"Consumer":["a"],"Provider":["P3"]}])", "A", {"P1", "P2", "P3"}},
      {R"([null,{"Consumer":["A"],"Provider":["P1"]}])", "A", {"P1"}},
      {"", "A", {"P1", "P2", "P3"}},
      {"not json", "A", {"P1", "P2", "P3"}},
      {R"({"Consumer":["A"],"Provider":[]})", "A", {"P1", "P2", "P3"}},
      {"null", "A", {"P1", "P2", "P3"}},
      {R"([{"Consumer":"A","Provider":[]}])", "A", {"P1", "P2", "P3"}},
      {R"([{"Consumer":["A"],"Provider":[],"Only":1e400}])", "A", {"P1", "P2", "P3"}},
      {"[{\"Consumer\":[\"A\xff\"],\"Provider\":[]}]", "A\xEF\xBF\xBD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + " / " + c.consumer);
    common::ServiceRoute route = ParseRouteData(c.payload);
    EXPECT_EQ(Addrs(FilterServiceByRouteData(&route, c.consumer, Providers())), c.want);
  }
  // No route at all must act like a route without rules.
  EXPECT_EQ(Addrs(FilterServiceByRouteData(nullptr, "A", Providers())),
            (std::vector<std::string>{"P1", "P2", "P3"}));
}

TEST(RouteTest, ParsedRuleKeepsItsFields) {
  common::ServiceRoute r = ParseRouteData(
      R"([{"Id":"r1","Consumer":["10.0.0.9"],"Provider":["10.0.0.5:8080","10.0.0.6:8080"],"Only":"Y","Name":"n"}])");
  // Fatal, because the lines below index the first rule.
  ASSERT_EQ(r.RouteItem.size(), 1u);
  EXPECT_EQ(r.RouteItem[0]->Id, "r1");
  EXPECT_EQ(r.RouteItem[0]->Consumer, std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(r.RouteItem[0]->Provider.size(), 2u);
  EXPECT_EQ(r.RouteItem[0]->Only, "Y");
  EXPECT_EQ(r.RouteItem[0]->Name, "n");
}

TEST(RouteTest, ResultHoldsTheInputRecords) {
  InstanceList in = Providers();
  auto p2 = in[1];
  common::ServiceRoute r = ParseRouteData(R"([{"Consumer":["A"],"Provider":["P2"]}])");
  InstanceList out = FilterServiceByRouteData(&r, "A", in);
  ASSERT_EQ(out.size(), 1u);
  // Equal addresses would also hold for a copy; only the pointer shows that it is the same record.
  EXPECT_EQ(out[0].get(), p2.get());
  // An address that is not in the list removes nothing.
  EXPECT_EQ(Addrs(deleteProvider(Providers(), "P9")), (std::vector<std::string>{"P1", "P2", "P3"}));
  EXPECT_FALSE(containProvider(in, "P9").second);
}

}  // namespace
}  // namespace pelkin::route
