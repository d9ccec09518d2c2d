#pragma once
// The session seams the engine service hands to the instance pool: the session worker body and
// the personal-resource fetch. The worker comes from the session workers; until they are built
// the pool's stand-in is used, and the fetch stays empty while the resource manager is off.
// Plain value; nothing blocks.
#include "vemor/instance/service_inst.h"

namespace vemor::service {

instance::SessionHooks SessionWorkerHooks();

}  // namespace vemor::service
