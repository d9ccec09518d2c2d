#pragma once
// What tests read and set of an AsyncCache beyond its interface (defined in async_cache.cc, which
// lets the peer in).
#include "rulk/src/async_cache.h"

namespace halcor::rulk {

struct TEST_Peer {
  // The workers' current idle wait, in milliseconds.
  static int idle_sleep(const AsyncCache& c);
  // The nth thread of the next start (1 = the first) fails to start.
  static void fail_worker_start(AsyncCache& c, int nth);
};

}  // namespace halcor::rulk
