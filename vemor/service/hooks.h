#pragma once
// The session seams the engine service hands to the instance pool: the session worker body and
// the personal-resource fetch, set up from the program settings. Metering sends nothing while
// "meterCtrl" is off; with the event log on, each ended session writes its record;
// non-real-time sessions use the task database and post their results back ("nrtDBUrl",
// "retry" of section downAsync). Each ended session reports one metric through the framework's
// metrics adapter and ends and flushes its spans. The fetch stays empty while the resource
// manager is off.
// Plain value; call on the start task after the settings are read. Nothing blocks.
#include <chrono>
#include <memory>

#include "vemor/instance/service_inst.h"

namespace brask::server {
class MulvoAdapter;
}

namespace vemor::apm {
class EventLog;
}

namespace vemor::service {

// session_ttl: the session time-out ("ttl" of section fc), the longest wait of a worker for one
// asynchronous engine result. monitor: the ToolBox's metrics adapter (null: no metric).
// plugin_async_path: whether the opened plug-in delivers results through the asynchronous
// callback; a plug-in form without that path (the service's own form) runs its sessions
// synchronously even when "asyncMode" is on.
// elog: the started event log (null or off: no session record).
instance::SessionHooks SessionWorkerHooks(std::chrono::milliseconds session_ttl,
                                          std::shared_ptr<brask::server::MulvoAdapter> monitor,
                                          bool plugin_async_path,
                                          std::shared_ptr<const apm::EventLog> elog = nullptr);

}  // namespace vemor::service
