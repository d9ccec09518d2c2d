#pragma once
// brask/server/vcpu/vcpu.h: the remaining virtual-CPU estimate that every response carries as
// "vcpu".
//
// A virtual CPU is a per-processor-model score ("brask.toml", table "cpu": model name -> whole
// number) that makes hosts with different processors comparable. VCpuManager::Init learns the
// host (model, processor count, control-group quota) through the HardWareCollector and starts
// two tasks: the sampling task runs top every interval, turns process 1's CPU use into remaining
// virtual CPUs and smooths it (moving average, 10 warm-up samples that publish 0); the
// publishing task scales each sample by the start-up rate (the first 10 s after serving began)
// and stores it, rounded half up, in RemainVCpuInt64.
//
// Thread-safety: RemainVCpuInt64 is read by any task without a lock; Store and LoadWithModel
// share a read-write lock; Init is called once on the start task. The tasks meet only at a
// one-slot queue. The destructor stops and joins both tasks (in the server the manager lives
// to process end). Blocking: Init reads /proc; the sampling task blocks in the top run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/status.h"
#include "brask/server/vcpu/hardware.h"

namespace brask::utils {
class Configure;
class Logger;
}  // namespace brask::utils

namespace brask::server {

// One value of the "cpu" table as the file holds it.
struct VCpuValue {
  std::optional<int64_t> score;  // set when the value is a 64-bit integer
  std::string plain;             // the value in plain text form (%v)
  std::string literal;           // the value as a literal of its kind (%#v; texts quoted)
  static VCpuValue Int(int64_t v);
};
using VCpuTable = std::map<std::string, VCpuValue>;  // processor model -> score

// The "cpu" table of a configuration; a "cpu" value that is not a table fails with
// "can't convert <literal> to table".
base::Result<VCpuTable> VCpuTableOf(const utils::Configure& cfg);
// Reads the companion file in the given mode (0 and 2: the local file; 1: the centre file of
// that identity) and returns its "cpu" table; NewCfg's error is returned unchanged.
base::Result<VCpuTable> getVCpuCfg(const std::string& version, const std::string& project,
                                   const std::string& group, const std::string& service,
                                   const std::string& file_name, const std::string& url, int mode);
// "map[model:score ...]" (%+v of the table).
std::string FormatVCpuTable(const VCpuTable* table);

// The instant serving began, written once by the server start, read by publishing tasks.
class ServingStart {
 public:
  void Set(base::Clock::time_point t);
  std::optional<base::Clock::time_point> Get() const;  // empty until Set

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> ns_{kUnset};  // steady-clock nanoseconds since its epoch
};
// The process-wide instance (the server's `globalStart`).
ServingStart& globalStart();

// Share of the estimate published this long after serving began: 0.05 up to 1 s, then 0.1
// per started second above 1 s (strict bounds: exactly 10 s gives 0.9), 1.0 past 10 s or
// before serving began (empty).
double StartupRate(std::optional<base::Clock::duration> since_serving);
// The nearest integer, halves upwards (floor(v + 0.5)); clamped to int64; NaN gives 0.
int64_t RoundHalfUp(double v);

// Exponentially weighted moving average, decay 1/3, with a warm-up of 10 values: the first 10
// are summed and the value reads 0 meanwhile; the 11th starts the average from their mean.
class MovingAverage {
 public:
  static constexpr int kWarmup = 10;
  static constexpr double kDecay = 2.0 / (5 + 1);
  void Add(double v);
  double Value() const { return count_ <= kWarmup ? 0.0 : value_; }

 private:
  int count_ = 0;
  double value_ = 0;
};

class VCpuManager {
 public:
  struct Options {
    base::Clock* clock = nullptr;                 // tickers and the start-up rate; null: real
    HardwareSources sources;                      // the collector's sources; empty: real ones
    const ServingStart* serving_start = nullptr;  // null: globalStart()
    std::function<void(int64_t)> on_publish;      // called after each store (tests)
  };

  VCpuManager();
  explicit VCpuManager(Options options);
  VCpuManager(const VCpuManager&) = delete;
  VCpuManager& operator=(const VCpuManager&) = delete;
  ~VCpuManager();

  // Prepares the manager and starts its two tasks; the table may be absent. interval must be
  // positive. A second call after a successful one starts nothing.
  base::Status Init(std::chrono::nanoseconds interval, const VCpuTable* table);
  // Replaces the score table; every value must be a 64-bit integer, else
  // "can't convert <literal> to int64" and the old table stays.
  base::Status Store(const VCpuTable& table);
  // The score of a model; 0 for a model not in the table.
  int64_t LoadWithModel(const std::string& model) const;

  // The published estimate, read by request tasks.
  std::atomic<int64_t> RemainVCpuInt64{0};

 private:
  void Sample(std::stop_token st);
  void Publish();
  // One sample: the smoothed remaining virtual CPUs, 0 when the usage could not be read.
  double NextSample();

  const Options options_;
  base::Clock& clock_;                 // not owned; outlives the manager
  const ServingStart& serving_start_;  // not owned

  mutable std::shared_mutex virtualCpuRwMu;
  std::map<std::string, int64_t> virtualCpuPair;  // guarded by virtualCpuRwMu

  // Written by Init before the tasks start, then read only by the sampling task.
  std::string cpuModel_;
  int64_t cpuScore_ = 0;
  double freq_ = 0;
  int64_t totalPhysicalCpus_ = 0;
  double physicalCpus_ = 0;
  double virtualCpus_ = 0;
  std::chrono::nanoseconds interval_{0};
  std::unique_ptr<HardWareCollector> hardWareCollector;
  MovingAverage fittingManager;  // sampling task only

  std::optional<base::Ticker> ticker_;  // made by Init: the first sample one interval later
  base::Chan<double> remainVCpuChan{1};
  bool started_ = false;  // start task only
  std::jthread sampler_;
  std::jthread publisher_;
};

// Step "virtual CPU" of the toolbox: what it reads besides the service's own section.
struct VCpuSetup {
  std::string section;        // the service's own section (keys "vcpu", "vcpu-g", ...)
  std::string project;        // of the boot configuration
  std::string companion_url;  // of the boot configuration
  int cfg_mode = 0;           // of the boot configuration
  std::string file_name = "brask.toml";
  utils::Logger* log = nullptr;  // error-level entry when the table cannot be fetched
  VCpuManager::Options manager;  // clock and sources of the manager
};
// Off ("vcpu" unreadable or not 1): writes "vCpuManager is disable" and returns null. On:
// refuses a "vcpu-i" of 0 or less (the start stops with a text naming the key), fetches the
// table (a failure is logged and the manager starts without one), and returns the manager,
// also when its Init failed (it then publishes 0).
base::Result<std::shared_ptr<VCpuManager>> BuildVCpuManager(const utils::Configure& cfg,
                                                            const VCpuSetup& setup);

}  // namespace brask::server
