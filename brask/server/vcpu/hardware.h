#pragma once
// brask/server/vcpu/hardware.h: what the virtual-CPU estimate needs to know about the machine.
//
// HardWareCollector gives the processor records (model name and clock, read once from
// /proc/cpuinfo at Init), the logical processor count (asked anew each time), the CPU quota of
// the instance's control group (cgroup v1 quota/period files, then the cgroup v2 "cpu.max"),
// and the CPU and memory use of process 1 from one run of the external program top, or this
// process's share of the host's CPU time from two readings of /proc.
//
// Every source (file reads, the top runner, the process id, the clock of the counter method) is
// injectable through HardwareSources so that tests drive them; empty members take the real ones.
// Thread-safety: no state changes after Init; the operations may run on any task at once.
// Blocking: GetCpuUsage/GetCpuUsageWithExec/GetMemUsage wait for one top run (bounded by
// HardwareSources::run_timeout); GetCpuUsageWithProc sleeps the whole interval.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace brask::server {

// The machine's files and programs, as the collector reaches them.
struct HardwareSources {
  // The whole content of a file; the failure carries the file system's error.
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  // Runs a program found on PATH with these arguments (argv[1..]) and returns its standard
  // output. A failure to start it, a non-zero exit or a run longer than the time-out fails.
  std::function<base::Result<std::string>(const std::string& program,
                                          const std::vector<std::string>& args)>
      run;
  std::function<int()> pid;                     // this process's id
  base::Clock* clock = nullptr;                 // the counter method's wait; null: the real clock
  std::chrono::milliseconds run_timeout{5000};  // bound of one program run (real runner only)
};

// The real runner: posix_spawnp (never fork: the process runs gRPC threads), standard output
// through a pipe (at most 1 MiB kept), standard input and error on /dev/null, LC_ALL=C so that
// numbers use a decimal point. A run past the time-out is killed and fails.
base::Result<std::string> RunProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);
// The real file reader.
base::Result<std::string> ReadWholeFile(const std::string& path);

// One logical processor as /proc/cpuinfo describes it.
struct CpuInfoRecord {
  std::string model_name;
  double mhz = 0;
};
// The processor records of a /proc/cpuinfo text, in order (one per "processor" line).
std::vector<CpuInfoRecord> ParseCpuInfo(const std::string& text);

// The %CPU and %MEM of the process line of one batch run of top: the first line after a header
// line (one containing "PID") that does not contain "PID"; fields counted from the end
// (%CPU, %MEM, TIME+, COMMAND end the line). found is false when no process line follows.
struct TopUsage {
  bool found = false;
  double cpu = 0;
  double mem = 0;
};
base::Result<TopUsage> ParseTopOutput(const std::string& output);

class cpuCollector {
 public:
  explicit cpuCollector(const HardwareSources& src) : src_(src) {}
  base::Status Init();  // reads the processor records

  base::Result<std::vector<std::string>> GetModel() const;  // "inter error" when none
  base::Result<std::vector<double>> GetCpuMHz() const;      // "inter error" when none
  base::Result<int64_t> GetCpus() const;
  base::Result<double> GetCpuLimit() const;
  base::Result<bool> InDocker() const;
  // No arguments, one, or no positive duration second: the top method; else the counter
  // method over that duration (std::chrono::duration of any unit).
  base::Result<double> GetCpuUsage(const std::vector<std::any>& args = {}) const;
  base::Result<double> GetCpuUsageWithExec() const;  // %CPU of process 1 (100: one processor)
  // Share (0..1) of the whole host's CPU time this process used over the interval.
  base::Result<double> GetCpuUsageWithProc(std::chrono::nanoseconds interval) const;

 private:
  base::Result<TopUsage> RunTop() const;
  friend class memCollector;
  const HardwareSources& src_;       // owned by the HardWareCollector
  std::vector<CpuInfoRecord> info_;  // written by Init only
};

class memCollector {
 public:
  explicit memCollector(const cpuCollector& cpu) : cpu_(cpu) {}
  base::Result<double> GetMemUsage() const;  // %MEM of process 1 from top
 private:
  const cpuCollector& cpu_;
};

class HardWareCollector {
 public:
  explicit HardWareCollector(HardwareSources sources = {});
  HardWareCollector(const HardWareCollector&) = delete;
  HardWareCollector& operator=(const HardWareCollector&) = delete;

  base::Status Init();  // the processor records' error is returned

  base::Result<std::vector<std::string>> GetModel() const { return cpu_.GetModel(); }
  base::Result<std::vector<double>> GetCpuMHz() const { return cpu_.GetCpuMHz(); }
  base::Result<int64_t> GetCpus() const { return cpu_.GetCpus(); }
  base::Result<double> GetCpuLimit() const { return cpu_.GetCpuLimit(); }
  base::Result<bool> InDocker() const { return cpu_.InDocker(); }
  base::Result<double> GetCpuUsage(const std::vector<std::any>& args = {}) const {
    return cpu_.GetCpuUsage(args);
  }
  base::Result<double> GetCpuUsageWithExec() const { return cpu_.GetCpuUsageWithExec(); }
  base::Result<double> GetCpuUsageWithProc(std::chrono::nanoseconds interval) const {
    return cpu_.GetCpuUsageWithProc(interval);
  }
  base::Result<double> GetMemUsage() const { return mem_.GetMemUsage(); }

 private:
  const HardwareSources src_;
  cpuCollector cpu_;
  memCollector mem_;
};

}  // namespace brask::server
