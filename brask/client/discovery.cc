#include "brask/client/discovery.h"

#include "brask/client/errors.h"
#include "brask/utils/logger.h"

namespace brask::client {

base::Result<std::shared_ptr<service>> serviceDiscovery::findAll(const std::string& version,
                                                                 const std::string& name,
                                                                 const std::string& log_id,
                                                                 utils::Logger* log) {
  (void)version;
  {
    std::lock_guard lk(mu_);
    auto it = mss_.find(name);
    if (it != mss_.end()) {
      if (log) log->Infow("found service from local cache", "name", name, "logId", log_id);
      return it->second;
    }
  }
  if (log) log->Infow("can't found service from local cache", "name", name, "logId", log_id);
  // Discovery through a manager (configuration modes 1 and 2) is refused when the client is
  // built, so only the test table is left here.
  if (log) log->Infow("sd.pelkin is nil", "logId", log_id);
  std::shared_ptr<AddrRing> ring = TestRing(name);
  if (!ring) {
    if (log) log->Infow("failed take name from addrs_map.Load(name)", "name", name, "logId", log_id);
    return INVALIDPELKIN();
  }
  if (log) {
    log->Infow("success take name from addrs_map.Load(name),calling newService()", "name", name,
               "logId", log_id);
  }
  auto s = std::make_shared<service>();
  s->addrs.SetList(ring);
  for (const auto& cb : callbacks_) cb(name, "INSTANCEADDED", ring->NextInList(0));
  std::lock_guard lk(mu_);
  mss_[name] = s;  // two first lookups at once: the one stored last is kept
  return s;
}

std::map<std::string, std::shared_ptr<service>> serviceDiscovery::findAllService() const {
  std::lock_guard lk(mu_);
  return mss_;
}

}  // namespace brask::client
