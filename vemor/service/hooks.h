#pragma once
// The session seams the engine service hands to the instance pool: the session worker body and
// the personal-resource fetch. The worker comes from the session workers (when they are in the
// build; otherwise the pool's stand-in is used), set up from the program settings with the
// components of later work switched off (metering sends nothing while "meterCtrl" is off, no
// metric, event record, task database, post-back or crash recovery); the session's spans are
// ended and flushed. The fetch stays empty while the resource manager is off.
// Plain value; call on the start task after the settings are read. Nothing blocks.
#include <chrono>

#include "vemor/instance/service_inst.h"

namespace vemor::service {

// session_ttl: the session time-out ("ttl" of section fc), the longest wait of a worker for one
// asynchronous engine result.
instance::SessionHooks SessionWorkerHooks(std::chrono::milliseconds session_ttl);

// Whether the opened plug-in delivers results through the asynchronous callback. A plug-in form
// without that path (the service's own form) runs its sessions synchronously even when
// "asyncMode" is on. Set once by the process entry before the service starts; default true.
void SetPluginAsyncPath(bool has_async_path);

}  // namespace vemor::service
