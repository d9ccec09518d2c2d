#pragma once
// Provider payloads and provider list comparison. Pure (apart from their lines on the standard
// error log) and thread-safe.
#include <string>
#include <vector>

#include "pelkin/common/common.h"

namespace pelkin::utils::serviceutil {

// A provider's JSON payload: "sdk"."is_valid" decides IsValid, every other top-level member is
// the user configuration (compact JSON, members sorted). Bad payloads give the default (valid,
// empty).
common::ServiceInstanceConfig ParseServiceConfigData(const std::string& payload);

// INSTANCEADDED with the providers new in current, then INSTANCEREMOVE with those listed once in
// previous and gone from current; each event only when not empty. Reported providers are copies.
std::vector<common::ServiceInstanceChangedEvent> CompareServiceInstanceList(
    const common::InstanceList& previous, const common::InstanceList& current);

}  // namespace pelkin::utils::serviceutil
