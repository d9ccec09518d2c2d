#pragma once
// topKLB: the balancer of mode 4. It scores every provider address of a service from what the
// client measures (failures, durations, the spare virtual CPU a provider reports in "vcpu") and
// answers the best addresses first, a weighted draw ("probability") sometimes promoting the
// second or third. A probe task pings every known provider every "ping"; one-shot calls feed the
// same measurements. Score = 100 x (vCpu x 100 - average ms) x (1 - error share), saturated at
// the 64-bit bounds.
//
// Windows: per address a health and a latency window of 2 x "win-size" + 1 slots of
// "time-per-slice" nanoseconds each; statistics sum the last "win-size" slots. A window without a
// sample for a whole window length is emptied when it is next written or read (no task per
// window).
//
// Thread-safety: Find, updateData and the discovery callback run on any tasks at once; each
// collector and calculator has its own lock. The clock and the random draw are injected. The
// probe task is started by StartPing and ended by Stop (the client's DestroyClient).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "brask/client/balancer.h"
#include "brask/client/conn_pool.h"

namespace brask::client {

// The sliding windows of one address.
class cellCalculator {
 public:
  cellCalculator(int64_t time_per_slice, int64_t win_size);
  // One measurement at Unix nanoseconds now_ns; returns the score.
  int64_t SyncAndCalc(int64_t now_ns, int32_t code, int64_t dur_ms, int64_t vcpu);
  int64_t Calc(int64_t now_ns);

 private:
  void Advance(int64_t now_ns);  // with mu_ held
  struct Slot {
    int64_t count = 0, err = 0;   // health
    int64_t sum = 0, lcount = 0;  // latency (ms)
    int64_t max = 0, min = 0;     // kept for inspection only
  };
  const int64_t slice_, win_;
  std::mutex mu_;
  std::vector<Slot> slots_;  // guarded by mu_
  int64_t cursor_ = 0;       // guarded by mu_
  int64_t pre_ts_ = 0;       // guarded by mu_; Unix ns of the latest sample
  int64_t vcpu_ = 0;         // guarded by mu_; the last non-zero spare virtual CPU
};

// The addresses of one service with their scores: in order of arrival until an answer for 0
// sorts them. Each address is not yet measured, measured with success, or failed (its latest
// measurement, a probe or a call, failed): a failed address ranks below every address whose
// latest measurement succeeded, whatever the scores, until it answers again.
class Queue {
 public:
  void store(const std::string& addr);  // a known address goes back to not yet measured
  // An unknown address is left out.
  void update(const std::string& addr, int64_t score, bool failed = false);
  void remove(const std::string& addr);
  std::pair<int64_t, bool> get(const std::string& addr) const;
  bool failed(const std::string& addr) const;
  // n > 0: at most n addresses, the not yet measured ones first in list order, then those
  // measured with success from the highest score down (on equal scores the earlier entry), then
  // the failed ones the same way. n = 0: every address, failed ones first, then the lowest score
  // first. *usable (when given): how many of the answer are not failed.
  std::vector<std::string> load(int64_t n, std::size_t* usable = nullptr);

 private:
  enum State : int { kUnmeasured = 0, kMeasured = 1, kFailed = 2 };
  struct Item {
    std::string value;
    std::atomic<int64_t> priority{0};
    std::atomic<int> state{kUnmeasured};
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Item>> m_;  // guarded by mu_
  std::vector<std::shared_ptr<Item>> s_;            // guarded by mu_
};

class topKLB final : public LBI {
 public:
  // Nothing (nullptr) when the slice time, the window size or the weights are zero or empty.
  static std::unique_ptr<topKLB> newTopKLB(const conOption& o, std::shared_ptr<serviceDiscovery> sd,
                                           base::Clock& clock = base::Clock::Real(),
                                           std::function<int()> draw = {});
  ~topKLB() override;

  base::Result<FindResult> Find(const LBParams& p) override;
  void updateAddr(const std::string& svc, const std::string& event,
                  const std::vector<std::string>& addrs);
  void updateData(const std::string& svc, const std::string& addr, int32_t code, int64_t dur_ns,
                  int64_t vcpu);
  std::pair<int64_t, bool> getData(const std::string& svc, const std::string& addr) const;
  int roulette();

  // Starts the probe task over the owning client (conOption::client); Stop ends it.
  void StartPing();
  void Stop();

 private:
  topKLB(const conOption& o, std::shared_ptr<serviceDiscovery> sd, base::Clock& clock,
         std::function<int()> draw);
  void pingAll(std::stop_token st);
  std::shared_ptr<Queue> Collector(const std::string& svc) const;

  const conOption opt_;
  const std::shared_ptr<serviceDiscovery> sd_;
  base::Clock* clock_;
  std::function<int()> draw_;  // 0..99
  mutable std::shared_mutex collectors_mu_;
  std::map<std::string, std::shared_ptr<Queue>> collectors_;  // guarded by collectors_mu_
  mutable std::shared_mutex calc_mu_;
  std::map<std::string, std::shared_ptr<cellCalculator>> calcs_;  // guarded by calc_mu_
  std::jthread ping_;
};

}  // namespace brask::client
