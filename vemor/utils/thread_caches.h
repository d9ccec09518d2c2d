#pragma once
// The bound on the allocator's per-thread caches of the engine service process.
//
// tcmalloc keeps up to 32 MB of freed memory in its per-thread caches. The service has some 140
// threads (request tasks, gRPC, telemetry senders), and memory that one thread allocates and
// another frees (a call's telemetry records) piles up in the caches of the threads that free
// it: at 50 calls a second they grow by 6 to 8 MB in two minutes, and on, while the heap in use
// stays flat. kThreadCacheBytes in all bounds that and leaves the busy threads their caches (a
// thread short of room takes it from idle ones).
//
// Called once on the start task. Without tcmalloc (the sanitizer builds) it does nothing.
#include <cstddef>

namespace vemor::utils {

inline constexpr std::size_t kThreadCacheBytes = std::size_t{4} << 20;

// Sets tcmalloc's total for all thread caches to kThreadCacheBytes, unless the environment
// names one (TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES): then that stays.
void BoundThreadCaches();

}  // namespace vemor::utils
