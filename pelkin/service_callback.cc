/*
 * Applies storage watch events to the state of a ServicePelkin and tells the subscriber's handler
 * what changed. Two maps are kept in step under the service lock: serviceZkData_ has the known
 * providers with the route, subscribedService_ has the visible part, providers that are valid and
 * pass the route. An entry point turns the weak owner into a strong one, takes the lock and, by
 * event type, picks a method that compares new data with the stored state, updates it and reports
 * differences. Handled data and children events end with a rewrite of the cached service.
 */
#include "pelkin/service_callback.h"

#include <algorithm>
#include <chrono>

#include "pelkin/route/route.h"
#include "pelkin/utils/serviceutil.h"

namespace pelkin {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::InstanceList Copies(const common::InstanceList& list) {
  common::InstanceList out;
  for (const auto& i : list) out.push_back(i->Dumplication());
  return out;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) out += (out.size() > 1 ? " " : "") + n;
  return out + "]";
}

// A record without a configuration counts as valid, the same reading as the {true, ""} default in
// OnServiceInstanceConfigChanged.
bool Valid(const common::ServiceInstance& i) { return !i.Config || i.Config->IsValid; }

}  // namespace

// With providers {a, b} and addrs {b, c} the result is {c}. An address listed twice in addrs and
// absent from the map comes out twice.
std::vector<std::string> getAddProviderAddrList(
    const std::map<std::string, std::shared_ptr<common::ServiceInstance>>& providers,
    const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs)
    if (!providers.contains(a)) out.push_back(a);
  return out;
}

std::vector<std::string> getRemoveProviderAddrList(
    const std::map<std::string, std::shared_ptr<common::ServiceInstance>>& providers,
    const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& [a, i] : providers)
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) out.push_back(a);
  return out;
}

// The weak pointer keeps an armed watch from extending the life of the service object; an event
// that arrives after its end finds nothing to lock and is dropped.
ServiceChangedCallback::ServiceChangedCallback(common::ServiceSubscribeItem item,
                                               std::string event_type, ServiceHandler uh,
                                               std::weak_ptr<ServicePelkin> pelkin)
    : serviceItem_(std::move(item)),
      eventType_(std::move(event_type)),
      uh_(std::move(uh)),
      servicePelkin_(std::move(pelkin)) {}

// eventType_, fixed when the watch was armed, selects the branch; path is only logged, and node
// matters just for an instance configuration, where it is the provider address. An unknown type
// returns before the cache write.
void ServiceChangedCallback::DataChangedCallback(const std::string& path, const std::string& node,
                                                 const std::string& data) {
  auto p = servicePelkin_.lock();
  if (!p) return;
  // Declared after p so that it is destroyed first: the lock is released while the strong pointer
  // still keeps the object alive.
  ServicePelkin::Locked lk(*p);
  p->log_->Infof("recv callback ,path : %v ,eventType: %v", path, eventType_);
  if (eventType_ == kEventServiceConfig)
    OnServiceConfigChanged(*p, data);
  else if (eventType_ == kEventServiceInstanceConfig)
    OnServiceInstanceConfigChanged(*p, node, data);
  else if (eventType_ == kEventServiceRoute)
    onRouteChangedCallback(*p, data);
  else
    return;
  p->cacheService({serviceItem_.ServiceName, serviceItem_.ApiVersion});
}

void ServiceChangedCallback::ChildrenChangedCallback(const std::string&, const std::string&,
                                                     const std::vector<std::string>& children) {
  if (eventType_ != kEventServiceInstance) return;
  auto p = servicePelkin_.lock();
  if (!p) return;
  ServicePelkin::Locked lk(*p);
  OnServiceInstanceChanged(*p, children);
  p->cacheService({serviceItem_.ServiceName, serviceItem_.ApiVersion});
}

void ServiceChangedCallback::ChildDeleteCallBack(const std::string& path) {
  auto p = servicePelkin_.lock();
  if (!p) return;
  ServicePelkin::Locked lk(*p);
  auto gone = std::make_shared<common::ServiceInstance>();
  // The text after the last slash is the address: "/provider/h1" gives "h1". Without a slash rfind
  // returns npos, npos + 1 wraps to 0 and the whole path is used.
  gone->Addr = path.substr(path.rfind('/') + 1);
  gone->Config = std::make_shared<common::ServiceInstanceConfig>();
  if (uh_)
    uh_->OnServiceInstanceChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion,
                                  {{common::INSTANCEREMOVE, {gone}}});
}

common::ServiceFeedback ServiceChangedCallback::Feedback(ServicePelkin& p, int type) const {
  common::ServiceFeedback f;
  f.ServiceMete = p.config_->MeteData;
  f.UpdateTime = NowSeconds();
  f.UpdateStatus = 1;
  f.Type = type;
  return f;
}

// The feedback leaves before the callers look the key up or compare anything, and for both
// outcomes. PushFeedback only queues the post, so the service lock is not held for the HTTP
// request.
base::Result<common::DecodedValue> ServiceChangedCallback::DecodeWithFeedback(
    ServicePelkin& p, common::ServiceFeedback f, const std::string& data) const {
  auto d = common::DecodeValue(data);
  if (!d.ok()) {
    f.LoadStatus = -1;
  } else {
    f.PushID = d->push_id;
    f.LoadStatus = 1;
    f.LoadTime = NowSeconds();
  }
  p.PushFeedback(std::move(f));
  return d;
}

void ServiceChangedCallback::OnServiceConfigChanged(ServicePelkin& p, const std::string& data) {
  auto d = DecodeWithFeedback(p, Feedback(p, 0), data);
  if (!d.ok()) {
    // A value that does not decode has no push id: the line shows an empty one.
    p.log_->Errorf("pushID：%v unmarsh data err %v", std::string(), d.status());
    return;
  }
  const ServiceKey key{serviceItem_.ServiceName, serviceItem_.ApiVersion};
  auto s = p.subscribedService_.find(key);
  auto z = p.serviceZkData_.find(key);
  // UnSubscribeService erases from subscribedService_ only, so a watch can still fire for a key
  // found in just one of the maps.
  if (s == p.subscribedService_.end() || z == p.serviceZkData_.end()) return;
  if (s->second.Config && s->second.Config->JsonConfig == d->payload) {
    p.log_->Infof("service instance config data not change");
    return;
  }
  s->second.Config = std::make_shared<common::ServiceConfig>(common::ServiceConfig{d->payload});
  z->second.Config = std::make_shared<common::ServiceConfig>(common::ServiceConfig{d->payload});
  if (uh_)
    uh_->OnServiceConfigChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion,
                                common::ServiceConfig{d->payload});
}

void ServiceChangedCallback::OnServiceInstanceConfigChanged(ServicePelkin& p,
                                                            const std::string& addr,
                                                            const std::string& data) {
  common::ServiceFeedback f = Feedback(p, 2);
  f.Provider = addr;
  f.ProviderVersion = serviceItem_.ApiVersion;
  auto d = DecodeWithFeedback(p, std::move(f), data);
  if (!d.ok()) {
    p.log_->Errorf("parse value err %s", d.status());
    return;
  }
  const common::ServiceInstanceConfig cfg = utils::serviceutil::ParseServiceConfigData(d->payload);

  const ServiceKey key{serviceItem_.ServiceName, serviceItem_.ApiVersion};
  auto s = p.subscribedService_.find(key);
  auto z = p.serviceZkData_.find(key);
  if (s == p.subscribedService_.end() || z == p.serviceZkData_.end()) return;
  auto it = z->second.ProviderList.find(addr);
  if (it == z->second.ProviderList.end()) return;
  const std::shared_ptr<common::ServiceInstance>& inst = it->second;
  const common::ServiceInstanceConfig prev =
      inst->Config ? *inst->Config : common::ServiceInstanceConfig{true, ""};
  if (prev.IsValid == cfg.IsValid && prev.UserConfig == cfg.UserConfig) {
    p.log_->Infof("service instance list not change");
    return;
  }
  // The visible list holds the same record and sees the new configuration.
  inst->Config = std::make_shared<common::ServiceInstanceConfig>(cfg);
  if (!s->second.ProviderList) s->second.ProviderList.emplace();
  common::InstanceList& visible = *s->second.ProviderList;
  auto v =
      std::find_if(visible.begin(), visible.end(), [&](const auto& i) { return i->Addr == addr; });
  // Saved now because erase invalidates v. Of the four cases two can change the list: visible and
  // invalid removes, hidden and valid may add.
  const bool was_visible = v != visible.end();
  if (was_visible && !cfg.IsValid) {
    visible.erase(v);
    if (uh_)
      uh_->OnServiceInstanceChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion,
                                    {{common::INSTANCEREMOVE, {inst->Dumplication()}}});
  }
  // This also covers a provider the route kept out earlier: a new user configuration puts it
  // through the filter once more.
  if (cfg.IsValid && !was_visible) {
    // The full route filter for the own address decides, as for every other provider.
    if (route::FilterServiceByRouteData(&z->second.Route, p.config_->MeteData->Address, {inst})
            .empty()) {
      p.log_->Infof("in route ,not add");
    } else {
      visible.push_back(inst);
      if (uh_)
        uh_->OnServiceInstanceChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion,
                                      {{common::INSTANCEADDED, {inst->Dumplication()}}});
    }
  }
  // Independent of visibility and sent after any list event: a visible provider going from {true,
  // "a"} to {false, "b"} yields INSTANCEREMOVE, then this call.
  if (cfg.UserConfig != prev.UserConfig && uh_)
    uh_->OnServiceInstanceConfigChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion, addr,
                                        cfg);
}

void ServiceChangedCallback::onRouteChangedCallback(ServicePelkin& p, const std::string& data) {
  auto d = DecodeWithFeedback(p, Feedback(p, 1), data);
  if (!d.ok()) return;
  common::ServiceRoute route = route::ParseRouteData(d->payload);

  const ServiceKey key{serviceItem_.ServiceName, serviceItem_.ApiVersion};
  auto s = p.subscribedService_.find(key);
  auto z = p.serviceZkData_.find(key);
  if (s == p.subscribedService_.end() || z == p.serviceZkData_.end()) return;
  // A copy from before the update; the comparison below needs the old list after ProviderList has
  // been overwritten.
  const common::InstanceList prev = s->second.ProviderList.value_or(common::InstanceList{});
  z->second.Route = std::move(route);
  // Starts from all known providers, not from the visible ones, so a provider hidden by the old
  // route can return under the new one.
  common::InstanceList candidates;
  for (const auto& [a, i] : z->second.ProviderList)
    if (Valid(*i)) candidates.push_back(i);
  s->second.ProviderList = route::FilterServiceByRouteData(
      &z->second.Route, p.config_->MeteData->Address, std::move(candidates));
  auto events = utils::serviceutil::CompareServiceInstanceList(prev, *s->second.ProviderList);
  if (!events.empty() && uh_)
    uh_->OnServiceInstanceChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion, events);
}

// children is the full current listing, not a difference. With a and b known and visible, a
// listing {b, c} adds c, if it passes the filter, and removes a, reported as two events in one
// call, additions first.
void ServiceChangedCallback::OnServiceInstanceChanged(ServicePelkin& p,
                                                      const std::vector<std::string>& children) {
  const ServiceKey key{serviceItem_.ServiceName, serviceItem_.ApiVersion};
  auto s = p.subscribedService_.find(key);
  auto z = p.serviceZkData_.find(key);
  if (s == p.subscribedService_.end() || z == p.serviceZkData_.end()) return;
  auto& providers = z->second.ProviderList;
  if (!s->second.ProviderList) s->second.ProviderList.emplace();
  common::InstanceList& visible = *s->second.ProviderList;
  p.log_->Debugf("current provider list：%v", Names(children));
  std::vector<common::ServiceInstanceChangedEvent> events;

  const auto added = getAddProviderAddrList(providers, children);
  p.log_->Debugf("new provider list is ：%v", Names(added));
  // Without a storage manager nothing is read or stored, so the addresses stay unknown and count
  // as new at the next event. The same holds for one whose read fails, as
  // getServiceInstanceByAddrList leaves it out.
  if (!added.empty() && p.storageMgr_) {
    auto cb = p.NewServiceChangedCallback(serviceItem_, kEventServiceInstanceConfig, uh_);
    const std::string dir =
        p.rootPath_ + "/" + serviceItem_.ServiceName + "/" + serviceItem_.ApiVersion + "/provider";
    common::InstanceList valid;
    for (auto& inst : p.getServiceInstanceByAddrList(added, dir, cb)) {
      // Stored even when invalid or filtered out, so that later value and route events can make it
      // visible.
      providers[inst->Addr] = inst;
      if (Valid(*inst)) valid.push_back(inst);
    }
    auto filtered = route::FilterServiceByRouteData(&z->second.Route, p.config_->MeteData->Address,
                                                    std::move(valid));
    if (!filtered.empty()) {
      visible.insert(visible.end(), filtered.begin(), filtered.end());
      events.push_back({common::INSTANCEADDED, Copies(filtered)});
    } else {
      p.log_->Infof("new provider ,but route filter");
    }
  }

  const auto removed = getRemoveProviderAddrList(providers, children);
  p.log_->Debugf("delete provider list：%v", Names(removed));
  common::InstanceList gone;
  for (const auto& a : removed) {
    providers.erase(a);
    auto v =
        std::find_if(visible.begin(), visible.end(), [&](const auto& i) { return i->Addr == a; });
    // A provider that is not visible leaves without an event.
    if (v == visible.end()) continue;
    gone.push_back(*v);
    visible.erase(v);
  }
  if (!gone.empty()) events.push_back({common::INSTANCEREMOVE, Copies(gone)});
  if (events.empty()) return;
  if (uh_) uh_->OnServiceInstanceChanged(serviceItem_.ServiceName, serviceItem_.ApiVersion, events);
}

}  // namespace pelkin
