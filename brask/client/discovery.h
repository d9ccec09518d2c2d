#pragma once
// serviceDiscovery: the cache of the services one balancer has been asked for, each with its ring
// of provider addresses. With a discovery manager (configuration modes 1 and 2) the first lookup
// of a service subscribes to it, the valid providers fill its ring, and later changes arrive on
// the discovery client's watch tasks (the ServiceChanged callbacks below). Without one (native
// mode) a service's addresses come from the process-wide test table ("taddrs", addr_ring.h); the
// first lookup shares that very ring. Balancers register change callbacks before the first
// lookup; each is called with (service, event type, addresses) when a service enters the cache
// and on every instance change of a cached service.
//
// An update that would leave a cached service with no provider while one of its providers was
// reached lately (the front's Reached check) keeps the last list, with one warning line, until
// an update names providers again (their list replaces the kept one) or every kept provider
// failed (KeptFailed); such a removal reaches the change callbacks only once it is applied.
// After a discovery store's restart its providers' nodes vanish for a moment while the providers
// still serve.
//
// Thread-safety: lookups run on any number of calling tasks and the change callbacks on the
// discovery client's tasks; the cache has its own lock and every service guards its ring.
// Registered callbacks run outside the cache lock and never call back into the discovery client.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "brask/client/addr_ring.h"

namespace brask::utils {
class FindManger;
class Logger;
}  // namespace brask::utils

namespace pelkin::common {
class ServiceChangedHandler;
}

namespace brask::client {

// One cached service.
struct service {
  AddrSet addrs;
  std::mutex held_mu;
  std::vector<std::string> held;  // guarded by held_mu; removed by an update, kept for now
};

using ChangeCallback = std::function<void(const std::string& svc, const std::string& event,
                                          const std::vector<std::string>& addrs)>;

// One change event: "INSTANCEADDED" or "INSTANCEREMOVE" (others change nothing) and addresses.
struct InstanceEvent {
  std::string type;
  std::vector<std::string> addrs;
};

class serviceDiscovery : public std::enable_shared_from_this<serviceDiscovery> {
 public:
  explicit serviceDiscovery(std::shared_ptr<utils::FindManger> fm) : pelkin_(std::move(fm)) {}
  serviceDiscovery(const serviceDiscovery&) = delete;
  serviceDiscovery& operator=(const serviceDiscovery&) = delete;

  // Only while the balancer is built, before any lookup.
  void AddCallback(ChangeCallback cb) { callbacks_.push_back(std::move(cb)); }
  // Whether an address answered lately (keeps the last list); the same rule.
  void SetReached(std::function<bool(const std::string& addr)> reached) {
    reached_ = std::move(reached);
  }
  // A transport failure at the address: a kept provider that fails goes for good.
  void KeptFailed(const std::string& addr);
  // Called with every address that a change inserts (an added instance, a configuration turned
  // valid); the same rule.
  void AddInsertCallback(std::function<void(const std::string& addr)> cb) {
    inserted_.push_back(std::move(cb));
  }

  // The cached service, or the newly found one. With a manager: the manager's error as it is, or
  // "Pelkin: can't find busin service" when no provider is valid (nothing is cached then). Without
  // one: "Pelkin: pelkin is nil" when the test table has no ring for the name.
  base::Result<std::shared_ptr<service>> findAll(const std::string& version,
                                                 const std::string& name, const std::string& log_id,
                                                 utils::Logger* log);
  // A copy of the cache.
  std::map<std::string, std::shared_ptr<service>> findAllService() const;

  // Changes of the discovery client; false for a service that is not cached.
  bool OnServiceInstanceChanged(const std::string& name, const std::vector<InstanceEvent>& events);
  bool OnServiceInstanceConfigChanged(const std::string& name, const std::string& addr, bool valid);
  bool OnServiceConfigChanged();

 private:
  std::shared_ptr<service> Cached(const std::string& name) const;
  // Removes the addresses from the service, or keeps them when that would empty its list while
  // one of them was reached lately; returns those removed now.
  std::vector<std::string> Hold(const std::string& name, service& s,
                                const std::vector<std::string>& addrs);
  // An update named providers: kept ones that it did not name go now.
  void Replace(const std::string& name, service& s, const std::vector<std::string>& named);
  void Removed(const std::string& name, const std::vector<std::string>& addrs);
  std::shared_ptr<pelkin::common::ServiceChangedHandler> Handler();

  const std::shared_ptr<utils::FindManger> pelkin_;                // absent in native mode
  std::vector<ChangeCallback> callbacks_;                          // fixed before the first lookup
  std::vector<std::function<void(const std::string&)>> inserted_;  // the same
  std::function<bool(const std::string&)> reached_;                // the same
  std::atomic<int> holding_{0};                                    // services that keep a list now
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<service>> mss_;             // guarded by mu_
  std::shared_ptr<pelkin::common::ServiceChangedHandler> handler_;  // guarded by mu_
};

}  // namespace brask::client
