#pragma once
// Turning two readings of one service into the handler calls that describe the change.
// Pure apart from the handler calls and one log line; thread-safe.
#include <vector>

#include "pelkin/common/common.h"
#include "pelkin/log/log.h"

namespace pelkin {

// Both empty: no event. Only current: INSTANCEADDED with all of it; only previous:
// INSTANCEREMOVE with all of it. Both: always two events, INSTANCEREMOVE (addresses gone) then
// INSTANCEADDED (addresses new, in current's order); configurations are not compared. Reported
// instances are copies.
std::vector<common::ServiceInstanceChangedEvent> providerChangeEvent(
    const common::InstanceList& prev, const common::InstanceList& curr);

// Reports the change from prev to curr (either may be absent) to handler: the service
// configuration first (when it is new or its text changed), then the provider events (when
// there are any). No handler or no reading at all: nothing.
void ChangeEvent(const common::Service* prev, const common::Service* curr,
                 common::ServiceChangedHandler* handler, log::Logger& log);

}  // namespace pelkin
