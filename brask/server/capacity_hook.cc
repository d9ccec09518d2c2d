#include "brask/server/capacity_hook.h"

#include "brask/server/closer.h"
#include "brask/server/toolbox.h"
#include "brask/utils/config.h"

#include "brask/server/session/capacity.h"

namespace brask::server {

base::Result<CapacitySummary> BuildCapacityComponent(ToolBox& tb, base::Clock& clock) {
  CapacitySummary out;
  CapacityDeps deps;
  const CfgMeta& m = tb.Bc.CfgData;
  deps.bc.cfg_mode = static_cast<int>(tb.Bc.CfgMode);
  deps.bc.cfg_name = m.CfgName;
  deps.bc.cfg_default = m.CfgDefault;
  deps.bc.project = m.Project;
  deps.bc.group = m.Group;
  deps.bc.service = m.Service;
  deps.bc.version = m.Version;
  deps.bc.companion_url = m.CompanionUrl;
  deps.clock = &clock;
  auto cap = BuildCapacity(*tb.Cfg, *tb.Log, deps);
  if (!cap.ok()) return cap.status();
  tb.Cache = cap->cache;
  tb.Qps = cap->qps;
  out.max = cap->max;
  if (cap->closeout) tb.closers->Add(Capacity::kCloserPriority, cap->closer_handle, cap->closeout);
  if (cap->start) tb.fcDelay.add(cap->start);
  return out;
}

}  // namespace brask::server
