#include "brask/server/metrics/diag.h"

#include <dirent.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brask/server/metrics/profile.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRASK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRASK_SANITIZED 1
#endif
#endif

#if BRASK_HEAP_PROFILE
#include <gperftools/malloc_extension.h>
#elif defined(BRASK_SANITIZED)
// The sanitizers' allocator statistics (their runtime exports these; g++ ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#define BRASK_SANITIZER_ALLOCATOR 1
#endif

namespace brask::server {
namespace {

const std::chrono::steady_clock::time_point kStartTime = std::chrono::steady_clock::now();

std::string Fixed2(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%s", v, unit);
  return buf;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StateName(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return std::string(1, c);
  }
}

}  // namespace

std::string toH(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  if (bytes < 1048576) return Fixed2(static_cast<double>(bytes) / 1024, "K");
  if (bytes < 1073741824) return Fixed2(static_cast<double>(bytes) / 1048576, "M");
  return Fixed2(static_cast<double>(bytes) / 1073741824, "G");
}

std::string toS(std::chrono::nanoseconds d) {
  const uint64_t u = static_cast<uint64_t>(d.count());
  const double f = static_cast<double>(u);
  if (u == 0) return "0";
  if (u < 1000ULL) return Fixed2(f, "ns");
  if (u < 1000000ULL) return Fixed2(f / 1000, "us");
  if (u < 1000000000ULL) return Fixed2(f / 1000000, "ms");
  if (u < 60000000000ULL) return Fixed2(f / 1e9, "s");
  if (u < 3600000000000ULL) return Fixed2(f / 6e10, "m");
  return Fixed2(f / 3.6e12, "h");
}

std::chrono::nanoseconds avg(const std::vector<std::chrono::nanoseconds>& ds) {
  if (ds.empty()) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds sum{0};
  for (auto d : ds) sum += d;
  return sum / static_cast<int64_t>(ds.size());
}

MemStats ReadMemStats() {
  MemStats m;
#if BRASK_HEAP_PROFILE
  size_t v = 0;
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v)) m.alloc = v;
  if (MallocExtension::instance()->GetNumericProperty("generic.heap_size", &v)) m.sys = v;
#elif defined(BRASK_SANITIZER_ALLOCATOR)
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
#else
  struct mallinfo2 mi = mallinfo2();
  m.alloc = mi.uordblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
#endif
  // None of these allocators counts the bytes allocated over the process's life: the rate is
  // taken from the bytes in use.
  m.total_alloc = m.alloc;
  return m;
}

std::string FormatGCSummary(const MemStats& stats, std::chrono::nanoseconds elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const uint64_t rate = secs > 0 ? static_cast<uint64_t>(static_cast<double>(stats.total_alloc) / secs) : 0;
  return "Alloc:" + toH(stats.alloc) + " Sys:" + toH(stats.sys) + " Alloc(Rate):" + toH(rate) + "/s\n";
}

std::string PrintGCSummary() {
  return FormatGCSummary(ReadMemStats(), std::chrono::steady_clock::now() - kStartTime);
}

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadInfo t;
    t.tid = std::strtoll(e->d_name, nullptr, 10);
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    t.name = ReadSmallFile(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    // stat: "tid (comm) S ..."; the name may hold blanks and parentheses, the state follows the
    // last ')'.
    const std::string stat = ReadSmallFile(dir + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) t.state = StateName(stat[close + 2]);
    out.push_back(std::move(t));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

std::string GoroutineText() {
  const int64_t self = static_cast<int64_t>(syscall(SYS_gettid));
  std::string out;
  for (const ThreadInfo& t : ListThreads()) {
    out += "thread " + std::to_string(t.tid) + " [" + t.state + "] \"" + t.name + "\":\n";
    if (t.tid == self) {
      void* frames[64];
      const int n = backtrace(frames, 64);
      char** syms = backtrace_symbols(frames, n);
      for (int i = 0; i < n; ++i) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", frames[i]);
        out += "\t" + std::string(addr) + "\t" + (syms ? syms[i] : "?") + "\n";
      }
      std::free(syms);
    }
    out += "\n";
  }
  return out;
}

std::string ThreadCreateText() {
  const std::vector<ThreadInfo> ts = ListThreads();
  std::string out = "threadcreate profile: total " + std::to_string(ts.size()) + "\n";
  for (const ThreadInfo& t : ts) out += std::to_string(t.tid) + "\t\"" + t.name + "\"\n";
  return out;
}

std::string BlockProfileText() { return "blocking profile: total 0\n"; }

std::string ProcessInput(const std::string& input) {
  if (input == "gc summary") return PrintGCSummary();
  if (input == "lookup heap") return HeapProfileText();
  if (input == "lookup block") return BlockProfileText();
  if (input == "lookup goroutine") return GoroutineText();
  if (input == "lookup threadcreate") return ThreadCreateText();
  return "";
}

}  // namespace brask::server
