#pragma once
// The process's peak resident memory (VmHWM), and setting that peak back to what is resident now
// (Linux: /proc/self/clear_refs), so that a stretch of work can be measured by itself; and what
// a process holds resident now (VmRSS), this one's or another's.
#include <fstream>
#include <string>

namespace test {

// Peak resident memory in kB since the last ResetPeakRss (or the start); -1 when unknown.
inline long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident memory in kB of the process `pid` ("self": this one) now; -1 when unknown (no pid,
// no such process).
inline long RssKb(const std::string& pid = "self") {
  if (pid.empty()) return -1;
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace test
