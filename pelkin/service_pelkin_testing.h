#pragma once
// What tests read of a ServicePelkin beyond its interface (defined in service_pelkin.cc, which
// lets the peer in).
#include <optional>

#include "pelkin/service_pelkin.h"

namespace pelkin {

struct TEST_Peer {
  // The visible providers and the raw provider map of a subscription, copied under the lock.
  static std::optional<common::Service> Subscribed(ServicePelkin& s,
                                                   const common::ServiceSubscribeItem& item);
  static std::optional<ServiceZkData> ZkData(ServicePelkin& s,
                                             const common::ServiceSubscribeItem& item);
};

}  // namespace pelkin
