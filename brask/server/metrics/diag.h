#pragma once
// brask/server/metrics/diag.h: the admin diagnostics that answer in text.
//
// ProcessInput runs one profile request by its input text:
//   "gc summary"         the memory summary line (PrintGCSummary)
//   "lookup heap"        the heap profile in text form ("" when no heap profile can be taken:
//                        a build without tcmalloc, or heap sampling off)
//   "lookup block"       the blocking profile: blocking events are never recorded, no samples
//   "lookup goroutine"   every live thread of the process with its state and its stack; each
//                        other thread writes its own frames from a handler of SIGRTMIN+5 into
//                        a preallocated slot, one thread at a time, waiting at most 100 ms for
//                        each (a thread that does not answer is named without frames)
//   "lookup threadcreate" the thread-creation profile: the live threads
// Any other input answers "".
//
// The memory manager here does not collect garbage, so the summary always has the
// three-field form "Alloc:%s Sys:%s Alloc(Rate):%s/s\n"; the rate is the bytes allocated since
// the process started (counted by the allocator's hook) over the time since then.
//
// Thread-safety: every function may be called from many tasks at once; none blocks beyond
// reading /proc and the bounded waits of the thread stacks.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brask::server {

// Bytes as text: "1023B", "1.00K", "1.50M", "2.00G".
std::string toH(uint64_t bytes);
// A duration as text: "0", "999.00ns", "1.50us", "2.00ms", "60.00s", "1.50m", "2.00h"; a
// negative duration is taken as unsigned and lands in the hours row.
std::string toS(std::chrono::nanoseconds d);
// Mean of the durations (integer division); 0 for none.
std::chrono::nanoseconds avg(const std::vector<std::chrono::nanoseconds>& ds);

// Memory statistics, as the allocator reports them.
struct MemStats {
  uint64_t alloc = 0;        // bytes currently allocated
  uint64_t sys = 0;          // bytes obtained from the system
  uint64_t total_alloc = 0;  // bytes allocated since the start (bytes in use without a hook)
};
MemStats ReadMemStats();
// The summary line for `stats` after `elapsed` since the process started.
std::string FormatGCSummary(const MemStats& stats, std::chrono::nanoseconds elapsed);
std::string PrintGCSummary();

struct ThreadInfo {
  int64_t tid = 0;
  std::string name;   // the thread's name ("comm")
  std::string state;  // "running", "sleeping", "disk sleep", "stopped", "zombie", ...
};
// The live threads of this process, by thread id.
std::vector<ThreadInfo> ListThreads();

std::string GoroutineText();
std::string ThreadCreateText();
std::string BlockProfileText();

std::string ProcessInput(const std::string& input);

}  // namespace brask::server
