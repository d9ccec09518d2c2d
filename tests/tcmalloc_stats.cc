// tcmalloc_stats: preloaded into a program linked with tcmalloc (tests/silent_agent_figure.sh
// with TCMALLOC_STATS=1), appends the allocator's figures to the file TCMALLOC_STATS_FILE names
// every 10 s, one line each, in MiB: the heap in use, what tcmalloc holds from the system
// (heap_size less what it gave back), and what of that is free in its thread caches, central and
// transfer caches and page heap. The resident size less these is the rest of the process (thread
// stacks, mapped files).
#include <gperftools/malloc_extension.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

double MiB(const char* property) {
  std::size_t v = 0;
  MallocExtension::instance()->GetNumericProperty(property, &v);
  return static_cast<double>(v) / (1 << 20);
}

void Report(std::string path) {
  for (int t = 0;; t += 10) {
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f,
                   "t_s %d in_use %.2f held %.2f thread_caches %.2f central %.2f transfer %.2f "
                   "page_heap_free %.2f\n",
                   t, MiB("generic.current_allocated_bytes"),
                   MiB("generic.heap_size") - MiB("tcmalloc.pageheap_unmapped_bytes"),
                   MiB("tcmalloc.current_total_thread_cache_bytes"),
                   MiB("tcmalloc.central_cache_free_bytes"),
                   MiB("tcmalloc.transfer_cache_free_bytes"), MiB("tcmalloc.pageheap_free_bytes"));
      std::fclose(f);
    }
    ::sleep(10);
  }
}

[[maybe_unused]] const bool kStarted = [] {
  const char* path = std::getenv("TCMALLOC_STATS_FILE");
  if (path != nullptr) std::thread(Report, std::string(path)).detach();
  return true;
}();

}  // namespace
