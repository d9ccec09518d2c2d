#pragma once
// Route rules: which providers a consumer may see. Pure and thread-safe.
//   A consumer named by a rule sees exactly that rule's providers (the first such rule decides);
//   a consumer named by no rule sees every provider except those reserved (Only "Y") by others.
#include <optional>
#include <string>
#include <utility>

#include "pelkin/common/common.h"

namespace pelkin::route {

// A JSON array of rules; any decoding error, "null" or a payload of another kind gives no rules.
common::ServiceRoute ParseRouteData(const std::string& payload);

// route null: the providers unchanged. The result holds the input's provider records.
common::InstanceList FilterServiceByRouteData(const common::ServiceRoute* route,
                                              const std::string& consumer,
                                              common::InstanceList providers);

// The first provider with that address (null and false when there is none).
std::pair<std::shared_ptr<common::ServiceInstance>, bool> containProvider(
    const common::InstanceList& providers, const std::string& addr);
// The list without the first provider with that address.
common::InstanceList deleteProvider(common::InstanceList providers, const std::string& addr);

}  // namespace pelkin::route
