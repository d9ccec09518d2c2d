#include "brask/server/metrics/diag.h"

#include <dirent.h>
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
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
#include <gperftools/tcmalloc.h>
#elif defined(BRASK_SANITIZED)
// The sanitizers' allocator statistics and hooks (their runtime exports these; g++ ships no
// header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#define BRASK_SANITIZER_ALLOCATOR 1
#endif

namespace brask::server {
namespace {

const std::chrono::steady_clock::time_point kStartTime = std::chrono::steady_clock::now();

// Bytes allocated since the start, counted by the allocator's hook. The hook is a C callback
// of the allocator, so the count is process-wide; it is striped so that threads allocating at
// once do not share one cache line.
struct alignas(64) AllocStripe {
  std::atomic<uint64_t> bytes{0};
};
AllocStripe g_alloc_stripes[16];

void CountAlloc(size_t size) {
  // The stripe follows the caller's stack, which is different for every thread (8 MiB apart).
  const char here = 0;
  const auto i = (reinterpret_cast<uintptr_t>(&here) >> 23) % 16;
  g_alloc_stripes[i].bytes.fetch_add(size, std::memory_order_relaxed);
}

bool InstallAllocHook() {
#if BRASK_HEAP_PROFILE
  // Counted by the allocation functions below: tcmalloc's hooks would send every allocation of
  // the process down its slow path.
  return true;
#elif defined(BRASK_SANITIZER_ALLOCATOR)
  return __sanitizer_install_malloc_and_free_hooks(
             [](const volatile void*, size_t size) { CountAlloc(size); },
             [](const volatile void*) {}) != 0;  // both hooks are required
#else
  return false;
#endif
}
// Set at the process start; read only afterwards.
const bool g_alloc_counted = InstallAllocHook();

}  // namespace
}  // namespace brask::server

#if BRASK_HEAP_PROFILE
// The program's allocation functions: each counts the bytes asked for and hands the call to
// tcmalloc's own entry point, whose fast path stays in use. Defined in the program, they take
// the place of tcmalloc's for every library of the process (a replacement that the C and C++
// standards allow); freeing goes to tcmalloc directly. Variants not listed here (valloc,
// pvalloc) reach tcmalloc uncounted.
extern "C" {
void* malloc(size_t size) noexcept {
  brask::server::CountAlloc(size);
  return tc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  brask::server::CountAlloc(n * size);
  return tc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  brask::server::CountAlloc(size);
  return tc_realloc(p, size);
}
void* memalign(size_t align, size_t size) noexcept {
  brask::server::CountAlloc(size);
  return tc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) noexcept {
  brask::server::CountAlloc(size);
  return tc_memalign(align, size);
}
int posix_memalign(void** p, size_t align, size_t size) noexcept {
  brask::server::CountAlloc(size);
  return tc_posix_memalign(p, align, size);
}
}  // extern "C"

void* operator new(size_t size) {
  brask::server::CountAlloc(size);
  return tc_new(size);
}
void* operator new[](size_t size) {
  brask::server::CountAlloc(size);
  return tc_newarray(size);
}
void* operator new(size_t size, const std::nothrow_t& nt) noexcept {
  brask::server::CountAlloc(size);
  return tc_new_nothrow(size, nt);
}
void* operator new[](size_t size, const std::nothrow_t& nt) noexcept {
  brask::server::CountAlloc(size);
  return tc_newarray_nothrow(size, nt);
}
void* operator new(size_t size, std::align_val_t al) {
  brask::server::CountAlloc(size);
  return tc_new_aligned(size, al);
}
void* operator new[](size_t size, std::align_val_t al) {
  brask::server::CountAlloc(size);
  return tc_newarray_aligned(size, al);
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t& nt) noexcept {
  brask::server::CountAlloc(size);
  return tc_new_aligned_nothrow(size, al, nt);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t& nt) noexcept {
  brask::server::CountAlloc(size);
  return tc_newarray_aligned_nothrow(size, al, nt);
}
#endif

namespace brask::server {
namespace {

// Stack capture of another thread: the requester arms the slot for one thread id and sends it
// kStackSignal; that thread's handler writes its frames into the preallocated slot (backtrace
// only, which is safe in a handler once loaded) unless the requester gave up first. One capture
// at a time (g_capture_mu).
const int kStackSignal = SIGRTMIN + 5;
constexpr int kMaxFrames = 64;
constexpr auto kStackWait = std::chrono::milliseconds(100);
enum SlotState : int { kIdle, kArmed, kWriting, kDone };
struct StackSlot {
  std::atomic<long> tid{0};
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames];
  int n = 0;
};
// Process-wide: a signal handler has no argument but the signal, so it finds the slot here.
StackSlot g_slot;
std::mutex g_capture_mu;

void OnStackSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  if (g_slot.tid.load() == syscall(SYS_gettid)) {
    int armed = kArmed;
    if (g_slot.state.compare_exchange_strong(armed, kWriting)) {
      g_slot.n = backtrace(g_slot.frames, kMaxFrames);
      g_slot.state.store(kDone);
    }
  }
  errno = saved;
}

void InstallStackHandler() {
  // The handler of kStackSignal is one per process: installed once.
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, outside any handler
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(kStackSignal, &sa, nullptr);
  });
}

std::string FramesText(void* const* frames, int n) {
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    out += "\t" + std::string(addr) + "\t" + (syms ? syms[i] : "?") + "\n";
  }
  std::free(syms);
  return out;
}

// The frames of thread tid of this process, or a line saying why there are none.
std::string StackOf(int64_t tid) {
  std::lock_guard lk(g_capture_mu);
  g_slot.n = 0;
  g_slot.tid.store(static_cast<long>(tid));
  g_slot.state.store(kArmed);
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), kStackSignal) != 0) {
    g_slot.state.store(kIdle);
    return "\t(gone)\n";
  }
  const auto until = std::chrono::steady_clock::now() + kStackWait;
  while (g_slot.state.load() != kDone && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  int armed = kArmed;
  if (g_slot.state.compare_exchange_strong(armed, kIdle)) {
    g_slot.tid.store(0);
    return "\t(no stack: the thread did not answer within 100 ms)\n";
  }
  while (g_slot.state.load() != kDone) std::this_thread::yield();  // its handler is writing
  std::string out = FramesText(g_slot.frames, g_slot.n);
  g_slot.tid.store(0);
  g_slot.state.store(kIdle);
  return out;
}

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
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return std::string(1, c);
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
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v))
    m.alloc = v;
  if (MallocExtension::instance()->GetNumericProperty("generic.heap_size", &v)) m.sys = v;
#elif defined(BRASK_SANITIZER_ALLOCATOR)
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
#else
  struct mallinfo2 mi = mallinfo2();
  m.alloc = mi.uordblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
#endif
  // Bytes allocated since the start, where the allocator has a hook; else the bytes in use.
  if (g_alloc_counted) {
    for (const AllocStripe& s : g_alloc_stripes)
      m.total_alloc += s.bytes.load(std::memory_order_relaxed);
  } else {
    m.total_alloc = m.alloc;
  }
  return m;
}

std::string FormatGCSummary(const MemStats& stats, std::chrono::nanoseconds elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const uint64_t rate =
      secs > 0 ? static_cast<uint64_t>(static_cast<double>(stats.total_alloc) / secs) : 0;
  return "Alloc:" + toH(stats.alloc) + " Sys:" + toH(stats.sys) + " Alloc(Rate):" + toH(rate) +
         "/s\n";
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
  std::sort(out.begin(), out.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

std::string GoroutineText() {
  InstallStackHandler();
  const int64_t self = static_cast<int64_t>(syscall(SYS_gettid));
  std::string out;
  for (const ThreadInfo& t : ListThreads()) {
    out += "thread " + std::to_string(t.tid) + " [" + t.state + "] \"" + t.name + "\":\n";
    if (t.tid == self) {
      void* frames[kMaxFrames];
      out += FramesText(frames, backtrace(frames, kMaxFrames));
    } else {
      out += StackOf(t.tid);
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
