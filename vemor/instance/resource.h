#pragma once
// Personal resources of a session: the worker collects what the resource manager fetched for
// the session (ResourceLoad, waiting at most the resource time-out), loads each resource into the
// engine through the resource-load action and, when the session ends, unloads the same
// resources again (ResourceUnload).
//
// The fetch itself belongs to the resource manager: at session start it hands the record a
// queue of results (perResp holds a RespQueuePtr) and their count (perCnt). Results that arrive
// after the deadline stay in the queue and are dropped with it.
//
// Thread-safety: both functions run on the session's worker task only; the queue is the one
// thing shared (with the manager's fetch tasks). ResourceLoad blocks at most ResPerTimeout
// (settings().res_per_timeout_ms) plus the engine's load calls; ResourceUnload blocks for the
// engine's unload calls.
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "vemor/frame/errors.h"
#include "vemor/instance/service_inst.h"

namespace vemor::instance {

// One personal-resource result.
struct Resp {
  std::string Key;
  std::string Data;
  int Id = 0;
  frame::Error Err;
};

using RespQueue = base::Chan<Resp>;
using RespQueuePtr = std::shared_ptr<RespQueue>;

using RespList = std::shared_ptr<std::vector<Resp>>;

// Loads the fetched resources into the engine. hdl: the worker's own copy of the session
// handle. Null when nothing was to be loaded (no count, no load action, or no queue); otherwise
// the resources that loaded, in arrival order (possibly none). Never fails.
RespList ResourceLoad(ServiceInst& inst, const std::string& hdl);
// Unloads what ResourceLoad returned; nothing for null. Unload errors are only logged.
void ResourceUnload(ServiceInst& inst, const std::string& hdl, const RespList& data);

}  // namespace vemor::instance
