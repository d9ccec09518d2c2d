/*
 * Keeps an address list for each service name, filled at the first lookup and then changed by
 * discovery events. findAll answers from the cache, or else subscribes through the discovery
 * client, or takes a test ring when there is no such client. Later events come through Forward and
 * change the cached lists; a removal that would empty a list may be held back until providers are
 * named again or the kept ones fail. mu_ guards the cache and the handler, each service's held_mu
 * its kept addresses, and callbacks_ and inserted_ run with neither lock held.
 */
#include "brask/client/discovery.h"

#include <algorithm>

#include "brask/client/errors.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"
#include "pelkin/common/common.h"

namespace brask::client {

namespace {

// The discovery client's handler: forwards to the discovery while it lives (the client holds the
// discovery; the discovery client holds only this).
class Forward final : public pelkin::common::ServiceChangedHandler {
 public:
  explicit Forward(std::weak_ptr<serviceDiscovery> sd) : sd_(std::move(sd)) {}
  bool OnServiceConfigChanged(const std::string&, const std::string&,
                              const pelkin::common::ServiceConfig&) override {
    // The locked pointer keeps the discovery alive until the call returns. Once the discovery is
    // gone, events are answered with false.
    auto sd = sd_.lock();
    return sd ? sd->OnServiceConfigChanged() : false;
  }
  bool OnServiceInstanceChanged(
      const std::string& name, const std::string&,
      const std::vector<pelkin::common::ServiceInstanceChangedEvent>& events) override {
    auto sd = sd_.lock();
    if (!sd) return false;
    // Only the type and the addresses go on, in the order received. Null instances are left out,
    // so an event can arrive with an empty address list.
    std::vector<InstanceEvent> ev;
    for (const auto& e : events) {
      InstanceEvent x{e.EventType, {}};
      for (const auto& inst : e.ServerList)
        if (inst) x.addrs.push_back(inst->Addr);
      ev.push_back(std::move(x));
    }
    return sd->OnServiceInstanceChanged(name, ev);
  }
  bool OnServiceInstanceConfigChanged(const std::string& name, const std::string&,
                                      const std::string& addr,
                                      const pelkin::common::ServiceInstanceConfig& cfg) override {
    auto sd = sd_.lock();
    return sd ? sd->OnServiceInstanceConfigChanged(name, addr, cfg.IsValid) : false;
  }

 private:
  std::weak_ptr<serviceDiscovery> sd_;
};

}  // namespace

// One handler is made on first use and shared by all subscriptions. The discovery must be owned by
// a shared_ptr, since otherwise weak_from_this gives an empty pointer and the handler answers
// false to everything.
std::shared_ptr<pelkin::common::ServiceChangedHandler> serviceDiscovery::Handler() {
  std::lock_guard lk(mu_);
  if (!handler_) handler_ = std::make_shared<Forward>(weak_from_this());
  return handler_;
}

std::shared_ptr<service> serviceDiscovery::Cached(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = mss_.find(name);
  return it == mss_.end() ? nullptr : it->second;
}

// Only a successful lookup is cached, so after an error the next call tries again from the start.
// log may be null. mu_ is not held during the subscription or the callbacks, only inside Cached
// and Handler and for the final store.
base::Result<std::shared_ptr<service>> serviceDiscovery::findAll(const std::string& version,
                                                                 const std::string& name,
                                                                 const std::string& log_id,
                                                                 utils::Logger* log) {
  if (auto s = Cached(name)) {
    if (log) log->Infow("found service from local cache", "name", name, "logId", log_id);
    return s;
  }
  if (log) log->Infow("can't found service from local cache", "name", name, "logId", log_id);
  auto s = std::make_shared<service>();
  if (pelkin_) {
    if (log) {
      log->Infow("calling sd.pelkin.UseSrvAndSub", "logId", log_id, "version", version, "name",
                 name);
    }
    auto r = pelkin_->UseSrvAndSub(version, name, Handler());
    if (!r.ok()) {
      if (log)
        log->Infow("failed to call sd.pelkin.UseSrvAndSub", "logId", log_id, "err",
                   utils::PeerText(r.status()));
      return r.status();
    }
    if (log) log->Infow("success to call sd.pelkin.UseSrvAndSub", "logId", log_id);
    bool has_val = false;
    std::vector<std::string> all;
    // The result is keyed by name and version: name "echo" with version "1" is looked up as
    // "echo_1". A missing key or provider list leaves has_val false.
    auto it = r->find(name + "_" + version);
    if (it != r->end() && it->second.ProviderList) {
      for (const auto& inst : *it->second.ProviderList) {
        if (!inst) continue;
        // Callbacks hear of every non-null instance, but only those whose config is valid enter
        // the address list.
        all.push_back(inst->Addr);
        if (inst->Config && inst->Config->IsValid) {
          s->addrs.Insert(inst->Addr);
          has_val = true;
        }
      }
    }
    for (const auto& cb : callbacks_) cb(name, "INSTANCEADDED", all);
    if (log) log->Infow("dealing hasVal", "logId", log_id, "hasVal", has_val);
    if (!has_val) return INVALIDSRV();  // nothing cached: the next lookup subscribes again
  } else {
    if (log) log->Infow("sd.pelkin is nil", "logId", log_id);
    std::shared_ptr<AddrRing> ring = TestRing(name);
    if (!ring) {
      if (log)
        log->Infow("failed take name from addrs_map.Load(name)", "name", name, "logId", log_id);
      return INVALIDPELKIN();
    }
    if (log) {
      log->Infow("success take name from addrs_map.Load(name),calling newService()", "name", name,
                 "logId", log_id);
    }
    s->addrs.SetList(ring);
    for (const auto& cb : callbacks_) cb(name, "INSTANCEADDED", ring->NextInList(0));
  }
  std::lock_guard lk(mu_);
  mss_[name] = s;  // two first lookups at once: the one stored last is kept
  return s;
}

// The map is copied but the services are shared, so a caller can walk it without mu_ and still
// change the live lists.
std::map<std::string, std::shared_ptr<service>> serviceDiscovery::findAllService() const {
  std::lock_guard lk(mu_);
  return mss_;
}

// Takes addrs out of the list and returns those removed, or keeps the whole list and returns
// nothing. With a list of A and B, removing A deletes it; removing B then would empty the list, so
// B is kept if reached_ says yes for it. Reading the list and acting on it share one held_mu
// section, so Replace and KeptFailed cannot step in between.
std::vector<std::string> serviceDiscovery::Hold(const std::string& name, service& s,
                                                const std::vector<std::string>& addrs) {
  std::vector<std::string> now;
  std::size_t kept = 0;
  {
    std::lock_guard lk(s.held_mu);
    const std::vector<std::string> ring = s.addrs.NextInList(0).second;
    bool empties = !ring.empty();
    for (const auto& a : ring)
      empties = empties && std::find(addrs.begin(), addrs.end(), a) != addrs.end();
    bool keep = false;
    // One reached address is enough to keep the whole list; without reached_ nothing is kept. The
    // hook runs under held_mu, so it must not call into code that takes that lock.
    if (empties && reached_)
      for (const auto& a : ring) keep = keep || reached_(a);
    if (keep) {
      // holding_ counts services with kept addresses, not the addresses, so it rises only when
      // held goes from empty to filled.
      if (s.held.empty()) {
        holding_.fetch_add(1);
        kept = ring.size();
      }
      for (const auto& a : ring)
        if (std::find(s.held.begin(), s.held.end(), a) == s.held.end()) s.held.push_back(a);
    } else {
      for (const auto& a : addrs) {
        utils::loggerStd().Println("OnServiceInstanceChanged delete addrs:", utils::PeerText(a));
        s.addrs.Delete(a);
        now.push_back(a);
      }
    }
  }
  if (kept > 0) {  // once per spell
    utils::loggerStd().Println("discovery names no provider of", utils::PeerText(name),
                               "any more: keeping the last", kept,
                               "until it names providers again or they fail");
  }
  return now;
}

// Ends a hold once providers are named again. With A and B held and B and C named, A is deleted
// and reported while B stays in the list as an ordinary address. Does nothing when no address is
// held.
void serviceDiscovery::Replace(const std::string& name, service& s,
                               const std::vector<std::string>& named) {
  std::vector<std::string> gone;
  {
    std::lock_guard lk(s.held_mu);
    if (s.held.empty()) return;
    for (const auto& a : s.held) {
      if (std::find(named.begin(), named.end(), a) != named.end()) continue;
      s.addrs.Delete(a);
      gone.push_back(a);
    }
    s.held.clear();
    holding_.fetch_sub(1);
  }
  utils::loggerStd().Println("discovery names providers again for", utils::PeerText(name));
  Removed(name, gone);
}

void serviceDiscovery::Removed(const std::string& name, const std::vector<std::string>& addrs) {
  if (addrs.empty()) return;
  for (const auto& cb : callbacks_) cb(name, "INSTANCEREMOVE", addrs);
}

// Drops a failed address from each service that holds it; addresses not held are left alone.
// Dropping the last held one ends the hold and can leave the list empty.
void serviceDiscovery::KeptFailed(const std::string& addr) {
  // Cheap way out without copying the service map when no service holds anything.
  if (holding_.load() == 0) return;
  for (auto& [name, s] : findAllService()) {
    std::vector<std::string> gone;
    {
      std::lock_guard lk(s->held_mu);
      auto it = std::find(s->held.begin(), s->held.end(), addr);
      if (it == s->held.end()) continue;
      s->held.erase(it);
      s->addrs.Delete(addr);
      gone.push_back(addr);
      if (s->held.empty()) holding_.fetch_sub(1);
    }
    utils::loggerStd().Println("a kept provider failed, removed:", utils::PeerText(addr));
    Removed(name, gone);
  }
}

// Applies the events in order; false means the name is not cached. Event types other than the two
// handled here change no list but still reach the callbacks.
bool serviceDiscovery::OnServiceInstanceChanged(const std::string& name,
                                                const std::vector<InstanceEvent>& events) {
  utils::loggerStd().Println("OnServiceInstanceChanged");
  auto s = Cached(name);
  if (!s) return false;
  for (const auto& e : events) {
    // For a removal this becomes what Hold really deleted, so callbacks are not told of addresses
    // that stay in use; a fully held removal is not reported.
    std::vector<std::string> passed_on = e.addrs;
    if (e.type == "INSTANCEADDED") {
      for (const auto& a : e.addrs) {
        utils::loggerStd().Println("OnServiceInstanceChanged insert addrs:", utils::PeerText(a));
        s->addrs.Insert(a);
        for (const auto& cb : inserted_) cb(a);
      }
    } else if (e.type == "INSTANCEREMOVE") {
      passed_on = Hold(name, *s, e.addrs);
    }
    if (e.type != "INSTANCEREMOVE" || !passed_on.empty())
      for (const auto& cb : callbacks_) cb(name, e.type, passed_on);
    // The kept ones go after the new ones came: the list is never empty in between.
    if (e.type == "INSTANCEADDED" && !e.addrs.empty()) Replace(name, *s, e.addrs);
  }
  return true;
}

// A config turning valid counts as naming the provider, and one turning invalid as removing it,
// with the same holding rules. Here callbacks_ hears only of the held addresses that Replace
// removes.
bool serviceDiscovery::OnServiceInstanceConfigChanged(const std::string& name,
                                                      const std::string& addr, bool valid) {
  utils::loggerStd().Println("OnServiceInstanceConfigChanged");
  auto s = Cached(name);
  if (!s) return false;
  if (valid) {
    utils::loggerStd().Println("OnServiceInstanceConfigChanged insert adddr: ",
                               utils::PeerText(addr));
    s->addrs.Insert(addr);
    for (const auto& cb : inserted_) cb(addr);
    Replace(name, *s, {addr});
  } else {
    utils::loggerStd().Println("OnServiceInstanceConfigChanged delete adddr: ",
                               utils::PeerText(addr));
    (void)Hold(name, *s, {addr});
  }
  return true;
}

// Service-level config changes are acknowledged and logged, and alter no state.
bool serviceDiscovery::OnServiceConfigChanged() {
  utils::loggerStd().Println("OnServiceConfigChanged");
  return true;
}

}  // namespace brask::client
