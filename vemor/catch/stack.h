#pragma once
// Stack captures for the dumps: the external "pstack" program's view of all threads, the
// program's own threads, and the rendering of native frames with "addr2line" and "readelf".
// External programs are started with posix_spawn and looked up on the search path.
// Thread-safe; nothing is shared between calls.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vemor::catching {

constexpr std::size_t kStackLimit = 4194304;  // stack-capture buffer, 4 MiB

// Result of running a program to its end (or to the time limit).
struct RunResult {
  bool ok = false;  // started and ended with status 0
  bool timed_out = false;
  std::string out;    // its standard output
  std::string error;  // why it failed, as a short text
};
// Runs argv (argv[0] looked up on the search path), stdin and stderr on /dev/null. With a
// limit, a program still running at the limit is killed with its process group.
RunResult RunProgram(const std::vector<std::string>& argv,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

// "pstack <pid>" output; "failed to get cstack timeout" past the limit, "failed to get cstack "
// and the error when it cannot run or fails. The output goes to a file and the limit is kept by
// "timeout" in the child, as pstack stops the calling process itself while it runs.
std::string GetPstack(const std::string& pid, std::chrono::milliseconds limit);

// The calling thread's frames as text.
std::string CurrentStack();
// Every thread of the process (its id and name), the calling one with its frames.
std::string AllTaskStacks();
// Cuts text to the capture buffer; true when it did not fit (kStackLimit bytes or more).
bool CutStack(std::string& text);

std::vector<std::string> StrSplits(const std::string& text, const std::vector<std::string>& seps);
// The symbol's "--dyn-syms" value plus offset (hex without "0x"), or "".
std::string DynSymAddr(const std::string& path, const std::string& symbol,
                       const std::string& offset);
// Renders symbol lines ("path(symbol+offset) [address]") with "addr2line -Cfe"; `self` is the
// program's own path as started.
std::string VisualStack(const std::vector<std::string>& lines, const std::string& self);

}  // namespace vemor::catching
