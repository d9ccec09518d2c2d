#include "vemor/utils/thread_caches.h"

#include <cstdlib>

#if VEMOR_UTILS_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace vemor::utils {

void BoundThreadCaches() {
#if VEMOR_UTILS_TCMALLOC
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) return;
  MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes",
                                                  kThreadCacheBytes);
#endif
}

}  // namespace vemor::utils
