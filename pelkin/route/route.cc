/*
 * Decodes route rules and applies them to a list of providers. ParseRouteData has ReadRule decode
 * the rules one by one and gives up the whole set at the first bad one, which leaves the list
 * unfiltered. FilterServiceByRouteData walks the rules in order and either builds its answer from
 * the rule naming the consumer or, after the last rule, removes the reserved addresses it gathered
 * on the way.
 */
#include "pelkin/route/route.h"

#include <algorithm>

#include "pelkin/common/json_util.h"

namespace pelkin::route {
namespace {

namespace json = common::json;

// Stops at the first field that fails and may leave r partly filled, so the caller must drop it
// then.
base::Status ReadRule(const json::Ordered& v, common::RouteItem& r) {
  if (!v.is_object()) return json::TypeError(v, "RouteItem", "RouteItem");
  if (auto st = json::ReadString(json::Member(v, "Id"), "Id", r.Id); !st.ok()) return st;
  if (auto st = json::ReadStringList(json::Member(v, "Consumer"), "Consumer", r.Consumer); !st.ok())
    return st;
  if (auto st = json::ReadStringList(json::Member(v, "Provider"), "Provider", r.Provider); !st.ok())
    return st;
  if (auto st = json::ReadString(json::Member(v, "Only"), "Only", r.Only); !st.ok()) return st;
  return json::ReadString(json::Member(v, "Name"), "Name", r.Name);
}

}  // namespace

common::ServiceRoute ParseRouteData(const std::string& payload) {
  common::ServiceRoute empty;
  // An empty payload gives {"RouteItem":}, which does not parse and so ends as no rules.
  auto doc = json::ParseOrdered("{\"RouteItem\":" + payload + "}");
  if (!doc.ok()) return empty;
  const json::Ordered* items = json::Member(*doc, "RouteItem");
  if (items == nullptr || items->is_null()) return empty;
  if (!items->is_array()) return empty;
  common::ServiceRoute route;
  for (const auto& e : *items) {
    if (e.is_null()) continue;  // null rules are dropped
    auto rule = std::make_shared<common::RouteItem>();
    // Rules already read are dropped too, so a set is applied whole or not at all.
    if (!ReadRule(e, *rule).ok()) return empty;
    route.RouteItem.push_back(std::move(rule));
  }
  return route;
}

std::pair<std::shared_ptr<common::ServiceInstance>, bool> containProvider(
    const common::InstanceList& providers, const std::string& addr) {
  for (const auto& p : providers) {
    if (p && p->Addr == addr) return {p, true};
  }
  return {nullptr, false};
}

common::InstanceList deleteProvider(common::InstanceList providers, const std::string& addr) {
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const auto& p) { return p && p->Addr == addr; });
  if (it != providers.end()) providers.erase(it);
  return providers;
}

common::InstanceList FilterServiceByRouteData(const common::ServiceRoute* route,
                                              const std::string& consumer,
                                              common::InstanceList providers) {
  if (route == nullptr) return providers;
  // Only gathered during the walk, because a later rule may name the consumer and then needs the
  // full list, reserved addresses included.
  std::vector<std::string> reserved;
  for (const auto& rule : route->RouteItem) {
    if (!rule) continue;
    if (std::find(rule->Consumer.begin(), rule->Consumer.end(), consumer) != rule->Consumer.end()) {
      common::InstanceList out;
      // The result follows the rule's order and repeats: P3,P1,P3 gives three entries, while an
      // address without a provider is skipped.
      for (const auto& addr : rule->Provider) {
        auto [p, found] = containProvider(providers, addr);
        if (found) out.push_back(p);
      }
      return out;
    }
    if (rule->Only == "Y")
      reserved.insert(reserved.end(), rule->Provider.begin(), rule->Provider.end());
  }
  for (const auto& addr : reserved) providers = deleteProvider(std::move(providers), addr);
  return providers;
}

}  // namespace pelkin::route
