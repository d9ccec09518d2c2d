#pragma once
// serviceDiscovery: the cache of the services one balancer has been asked for, each with its ring
// of provider addresses. Without a discovery manager (native configuration mode) a service's
// addresses come from the process-wide test table ("taddrs", addr_ring.h); the first lookup of a
// service shares that very ring. Balancers register change callbacks before the first lookup;
// each is called with (service, event type, addresses) when a service enters the cache.
//
// Thread-safety: lookups run on any number of calling tasks; the cache has its own lock and every
// service guards its ring. Callbacks run on the task that made the change, outside the lock.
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

namespace brask::client {

// One cached service.
struct service {
  AddrSet addrs;
};

using ChangeCallback =
    std::function<void(const std::string& svc, const std::string& event,
                       const std::vector<std::string>& addrs)>;

class serviceDiscovery {
 public:
  explicit serviceDiscovery(std::shared_ptr<utils::FindManger> fm) : pelkin_(std::move(fm)) {}
  serviceDiscovery(const serviceDiscovery&) = delete;
  serviceDiscovery& operator=(const serviceDiscovery&) = delete;

  // Only while the balancer is built, before any lookup.
  void AddCallback(ChangeCallback cb) { callbacks_.push_back(std::move(cb)); }

  // The cached service, or the newly found one. "Pelkin: pelkin is nil" without a discovery
  // manager and without a test ring for the name.
  base::Result<std::shared_ptr<service>> findAll(const std::string& version,
                                                 const std::string& name,
                                                 const std::string& log_id,
                                                 utils::Logger* log);
  // A copy of the cache.
  std::map<std::string, std::shared_ptr<service>> findAllService() const;

 private:
  const std::shared_ptr<utils::FindManger> pelkin_;  // absent in native mode
  std::vector<ChangeCallback> callbacks_;             // fixed before the first lookup
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<service>> mss_;  // guarded by mu_
};

}  // namespace brask::client
