#pragma once
// brask/server/capacity_hook.h: step 10 of ToolBox::Init. Builds the capacity component of
// section fc (session manager or QPS limiter) through the session package's builder, stores
// it in the ToolBox, registers its closer and its deferred start task. Start task only.
#include <cstdint>

#include "base/clock.h"
#include "base/status.h"

namespace brask::server {

class ToolBox;

struct CapacitySummary {
  int32_t max = 0;  // "max" of section fc when on, else 0
};

base::Result<CapacitySummary> BuildCapacityComponent(ToolBox& tb, base::Clock& clock);

}  // namespace brask::server
