#pragma once
// What only tests set of the engine service (defined in ai_service.cc).
#include <functional>

#include "vemor/instance/service_inst.h"

namespace vemor::service {

// A hook run on the request task between Acquire and the session start of a first request, with
// the record Acquire handed out; null removes it. One for the process (the binary has one
// service); set before calls start.
void TEST_SetAfterAcquire(std::function<void(instance::ServiceInst&)> hook);

}  // namespace vemor::service
