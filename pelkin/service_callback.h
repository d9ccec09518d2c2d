#pragma once
// ServiceChangedCallback: the receiver of the watches of one subscribed service version. The
// storage manager calls it on its watch tasks; under the service lock it brings the subscription
// up to date and reports to the handler of the subscription that armed the watch:
//   "SERVICE_INSTANCE"         provider directory: new visible providers (INSTANCEADDED) and
//                              visible ones gone (INSTANCEREMOVE) in one OnServiceInstanceChanged
//   "SERVICE_INSTANCE_CONFIG"  a provider's value: feedback (type 2); turning invalid or visible
//                              as INSTANCEREMOVE / INSTANCEADDED, a new user configuration as
//                              OnServiceInstanceConfigChanged
//   "SERVICE_CONFIG"           the conf value: feedback (type 0), a new text as
//                              OnServiceConfigChanged
//   "SERVICE_ROUTE"            the route value: feedback (type 1), what changes visibly
// After each handled event the cache file of the version is rewritten. Events of a version no
// longer subscribed change nothing (their feedback is still posted).
#include <memory>
#include <string>
#include <vector>

#include "pelkin/service_pelkin.h"
#include "pelkin/storage/common/changed_callback.h"

namespace pelkin {

class ServiceChangedCallback final : public storage::common::ChangedCallback {
 public:
  ServiceChangedCallback(common::ServiceSubscribeItem item, std::string event_type,
                         ServiceHandler uh, std::weak_ptr<ServicePelkin> pelkin);

  void ChildDeleteCallBack(const std::string& path) override;
  void ChildrenChangedCallback(const std::string& path, const std::string& node,
                               const std::vector<std::string>& children) override;
  void DataChangedCallback(const std::string& path, const std::string& node,
                           const std::string& data) override;
  void Process(const std::string&, const std::string&) override {}

 private:
  // Each with locker_ held.
  void OnServiceConfigChanged(ServicePelkin& p, const std::string& data);
  void OnServiceInstanceConfigChanged(ServicePelkin& p, const std::string& addr,
                                      const std::string& data);
  void onRouteChangedCallback(ServicePelkin& p, const std::string& data);
  void OnServiceInstanceChanged(ServicePelkin& p, const std::vector<std::string>& children);
  common::ServiceFeedback Feedback(ServicePelkin& p, int type) const;
  // Decodes a pushed node value and sends its feedback f: loaded, with the value's push id and
  // the load time, or not loaded (-1) when the value does not decode.
  base::Result<common::DecodedValue> DecodeWithFeedback(ServicePelkin& p, common::ServiceFeedback f,
                                                        const std::string& data) const;

  const common::ServiceSubscribeItem serviceItem_;
  const std::string eventType_;
  const ServiceHandler uh_;
  const std::weak_ptr<ServicePelkin> servicePelkin_;
};

// The addresses not in the map, in list order.
std::vector<std::string> getAddProviderAddrList(
    const std::map<std::string, std::shared_ptr<common::ServiceInstance>>& providers,
    const std::vector<std::string>& addrs);
// The map's addresses not in the list, in map order.
std::vector<std::string> getRemoveProviderAddrList(
    const std::map<std::string, std::shared_ptr<common::ServiceInstance>>& providers,
    const std::vector<std::string>& addrs);

}  // namespace pelkin
