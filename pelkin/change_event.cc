/*
 * Compares two readings of a service and reports the difference to a handler. ChangeEvent tells
 * new, gone and changed services apart, deals with the configuration first and then has
 * providerChangeEvent match the instances by address. Absent provider lists and configurations are
 * read as empty ones, so absent and empty count as equal. What the handler returns is ignored.
 */
#include "pelkin/change_event.h"

#include <map>
#include <string>

namespace pelkin {
namespace {

// Drops null entries, so the handler need not check for them.
common::InstanceList Copies(const common::InstanceList& list) {
  common::InstanceList out;
  for (const auto& i : list)
    if (i) out.push_back(i->Dumplication());
  return out;
}

// empty is static so that the returned reference stays valid after the call.
const common::InstanceList& Providers(const common::Service& s) {
  static const common::InstanceList empty;
  return s.ProviderList ? *s.ProviderList : empty;
}

common::ServiceConfig ConfigOf(const common::Service& s) {
  return common::ServiceConfig{s.Config ? s.Config->JsonConfig : std::string()};
}

std::string Text(const std::vector<common::ServiceInstanceChangedEvent>& events) {
  std::string out = "[";
  for (const auto& e : events) {
    // out starts as "[", so a size above 1 means an event is already there, as in [{INSTANCEREMOVE
    // [a]} {INSTANCEADDED [b c]}].
    if (out.size() > 1) out += " ";
    out += "{" + e.EventType + " [";
    for (std::size_t i = 0; i < e.ServerList.size(); ++i)
      out += (i ? " " : "") + (e.ServerList[i] ? e.ServerList[i]->Addr : std::string());
    out += "]}";
  }
  return out + "]";
}

}  // namespace

std::vector<common::ServiceInstanceChangedEvent> providerChangeEvent(
    const common::InstanceList& prev, const common::InstanceList& curr) {
  // Must come first: the next check would otherwise report an addition of nothing.
  if (prev.empty() && curr.empty()) return {};
  if (prev.empty()) return {{common::INSTANCEADDED, Copies(curr)}};
  if (curr.empty()) return {{common::INSTANCEREMOVE, Copies(prev)}};
  std::map<std::string, std::shared_ptr<common::ServiceInstance>> index;
  for (const auto& i : prev)
    if (i) index[i->Addr] = i;  // a later entry with the same address wins
  common::InstanceList added;
  for (const auto& i : curr) {
    if (!i) continue;
    // A result of 0 means the address is new; 1 means it was known and is now off the index. For
    // prev a, b and curr b, c this adds c and leaves a, which is then reported as removed.
    if (index.erase(i->Addr) == 0) added.push_back(i->Dumplication());
  }
  common::InstanceList removed;
  for (const auto& [addr, i] : index) removed.push_back(i->Dumplication());
  return {{common::INSTANCEREMOVE, std::move(removed)}, {common::INSTANCEADDED, std::move(added)}};
}

void ChangeEvent(const common::Service* prev, const common::Service* curr,
                 common::ServiceChangedHandler* handler, log::Logger& log) {
  if (!handler || (!prev && !curr)) return;
  if (!prev) {
    handler->OnServiceConfigChanged(curr->ServiceName, curr->ApiVersion, ConfigOf(*curr));
    auto events = providerChangeEvent({}, Providers(*curr));
    log.Infof("prevService is nil : %v", Text(events));
    if (!events.empty())
      handler->OnServiceInstanceChanged(curr->ServiceName, curr->ApiVersion, events);
    return;
  }
  if (!curr) {
    // A service that is gone still reports its last configuration.
    handler->OnServiceConfigChanged(prev->ServiceName, prev->ApiVersion, ConfigOf(*prev));
    auto events = providerChangeEvent(Providers(*prev), {});
    if (!events.empty())
      handler->OnServiceInstanceChanged(prev->ServiceName, prev->ApiVersion, events);
    return;
  }
  if (ConfigOf(*prev).JsonConfig != ConfigOf(*curr).JsonConfig)
    handler->OnServiceConfigChanged(curr->ServiceName, curr->ApiVersion, ConfigOf(*curr));
  // With providers on both sides this yields two events even when no address changed, so the
  // handler is still called.
  auto events = providerChangeEvent(Providers(*prev), Providers(*curr));
  if (!events.empty())
    handler->OnServiceInstanceChanged(curr->ServiceName, curr->ApiVersion, events);
}

}  // namespace pelkin
