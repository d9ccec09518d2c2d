#pragma once
// brask/server/capacity_hook.h: step 10 of ToolBox::Init. Builds the capacity component of
// section fc (session manager or QPS limiter) through the session package's builder, stores
// it in the ToolBox, registers its closer and its deferred start task. Start task only.
// BuildLbReporter is step 8: section lb, the first-generation load reporter handed on to it
// (step 9, the second-generation one, is brask/server/lbreport/pendral_section.h).
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/status.h"
#include "brask/server/session/session_report.h"

namespace brask::server {

class ToolBox;

struct CapacitySummary {
  int32_t max = 0;  // "max" of section fc when on, else 0
};

// Reads section lb and builds and initialises the reporter; null when the section is absent.
// The error is the text that stops the start.
base::Result<std::shared_ptr<LbReporter>> BuildLbReporter(ToolBox& tb);

base::Result<CapacitySummary> BuildCapacityComponent(
    ToolBox& tb, base::Clock& clock, std::shared_ptr<LbReporter> reporter = nullptr,
    std::shared_ptr<PendralReporter> reporterv2 = nullptr);

}  // namespace brask::server
