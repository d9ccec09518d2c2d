#include "vemor/service/hooks.h"

namespace vemor::service {

instance::SessionHooks SessionWorkerHooks() {
  instance::SessionHooks hooks;  // empty worker: the pool's stand-in; empty fetch: nothing to fetch
  return hooks;
}

}  // namespace vemor::service
