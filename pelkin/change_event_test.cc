/*
 * Checks the events computed from two provider lists and the handler calls that follow from them.
 * Render turns events into short strings and Handler records its callbacks as text, so a case
 * compares content and order in one step. The tables run through nothing, new, gone, changed and
 * unchanged input.
 */
#include "pelkin/change_event.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelkin {
namespace {

using common::InstanceList;

// Gives each instance a Config object, so that the copy test has something below the instance to
// tell apart.
InstanceList List(std::initializer_list<const char*> addrs) {
  InstanceList out;
  for (const char* a : addrs)
    out.push_back(std::make_shared<common::ServiceInstance>(
        common::ServiceInstance{a, std::make_shared<common::ServiceInstanceConfig>()}));
  return out;
}

// "TYPE[a b]" per event, sorted addresses (the removed list has no fixed order).
std::vector<std::string> Render(const std::vector<common::ServiceInstanceChangedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::vector<std::string> addrs;
    for (const auto& i : e.ServerList) addrs.push_back(i->Addr);
    if (e.EventType == common::INSTANCEREMOVE) std::sort(addrs.begin(), addrs.end());
    std::string s = e.EventType + "[";
    for (std::size_t i = 0; i < addrs.size(); ++i) s += (i ? " " : "") + addrs[i];
    out.push_back(s + "]");
  }
  return out;
}

TEST(ProviderChangeEventTest, Table) {
  struct Case {
    InstanceList prev, curr;
    std::vector<std::string> want;
  };
  // Two empty lists give no event, while two equal lists give two events without instances. In the
  // last row prev's two a entries share one index slot, so the single a in curr clears both; b is
  // left as removed, and d, c keep curr's order.
  const Case cases[] = {
      {{}, {}, {}},
      {{}, List({"b", "a"}), {"INSTANCEADDED[b a]"}},
      {List({"a", "b"}), {}, {"INSTANCEREMOVE[a b]"}},
      {List({"a", "b"}), List({"b", "c"}), {"INSTANCEREMOVE[a]", "INSTANCEADDED[c]"}},
      {List({"a"}), List({"a"}), {"INSTANCEREMOVE[]", "INSTANCEADDED[]"}},
      {List({"a", "a", "b"}), List({"d", "c", "a"}), {"INSTANCEREMOVE[b]", "INSTANCEADDED[d c]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.want));
    EXPECT_EQ(Render(providerChangeEvent(c.prev, c.curr)), c.want);
  }
}

TEST(ProviderChangeEventTest, EventsCarryCopies) {
  InstanceList curr = List({"a"});
  auto events = providerChangeEvent({}, curr);
  ASSERT_EQ(events.size(), 1u);
  // Changed after the event was made: a shared Config would show true in the event as well.
  curr[0]->Config->IsValid = true;
  EXPECT_FALSE(events[0].ServerList[0]->Config->IsValid);
  EXPECT_NE(events[0].ServerList[0].get(), curr[0].get());
}

// One vector takes the calls of all three methods, so their order relative to each other can be
// checked.
struct Handler : common::ServiceChangedHandler {
  bool OnServiceConfigChanged(const std::string& s, const std::string& v,
                              const common::ServiceConfig& c) override {
    calls.push_back("config " + s + " " + v + " " + c.JsonConfig);
    return true;
  }
  bool OnServiceInstanceChanged(
      const std::string& s, const std::string& v,
      const std::vector<common::ServiceInstanceChangedEvent>& e) override {
    std::string line = "instances " + s + " " + v;
    for (const auto& r : Render(e)) line += " " + r;
    calls.push_back(line);
    return true;
  }
  bool OnServiceInstanceConfigChanged(const std::string&, const std::string&, const std::string&,
                                      const common::ServiceInstanceConfig&) override {
    // ChangeEvent makes no such call; if it did, the extra line would break the comparison.
    calls.push_back("instance config");
    return true;
  }
  std::vector<std::string> calls;
};

// ChangeEvent takes its logger by reference, so even a test without interest in the log must
// supply one.
struct Quiet : log::Logger {
  void Write(log::Level, const base::SourceLocation&, std::string_view, const base::FmtArg*,
             std::size_t) override {}
};

common::Service Svc(const char* conf, InstanceList providers) {
  return common::Service{"svc", "1.0", std::move(providers),
                         std::make_shared<common::ServiceConfig>(common::ServiceConfig{conf})};
}

TEST(ChangeEventTest, ConfigurationBeforeInstances) {
  // a and a2 are equal in content but separate objects, so the unchanged case shows that
  // configurations are compared by text. none has a provider list that is present but empty.
  const common::Service a = Svc("x", List({"a"}));
  const common::Service a2 = Svc("x", List({"a"}));
  const common::Service b = Svc("y", List({"b"}));
  const common::Service none = Svc("x", {});
  struct Case {
    const char* name;
    const common::Service* prev;
    const common::Service* curr;
    std::vector<std::string> want;
  };
  // Without providers the instances call is left out. For a and a2 the configuration call is left
  // out instead, while the instances call comes with two empty events.
  const Case cases[] = {
      {"nothing", nullptr, nullptr, {}},
      {"new", nullptr, &a, {"config svc 1.0 x", "instances svc 1.0 INSTANCEADDED[a]"}},
      {"new without providers", nullptr, &none, {"config svc 1.0 x"}},
      {"gone", &b, nullptr, {"config svc 1.0 y", "instances svc 1.0 INSTANCEREMOVE[b]"}},
      {"both changed",
       &a,
       &b,
       {"config svc 1.0 y", "instances svc 1.0 INSTANCEREMOVE[a] INSTANCEADDED[b]"}},
      {"unchanged", &a, &a2, {"instances svc 1.0 INSTANCEREMOVE[] INSTANCEADDED[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Handler per case keeps calls from adding up.
    Handler h;
    Quiet log;
    ChangeEvent(c.prev, c.curr, &h, log);
    EXPECT_EQ(h.calls, c.want);
  }
  Quiet log;
  ChangeEvent(&a, &b, nullptr, log);  // no handler: nothing to call
}

}  // namespace
}  // namespace pelkin
