#pragma once
// Rolling per-second statistics of the circuit breaker: Number (sums, maxima) and Timing
// (durations). A value lands in the bucket of the Unix second (wall time of the injected clock)
// in which it was recorded; with a window of W whole seconds a bucket counts for a statistic at
// time t when its second is at least t's second minus W (up to W + 1 buckets), and each write
// deletes the buckets whose second is at most now's second minus W.
//
// Thread-safety: every object guards its buckets with its own read-write lock; all operations may
// run at once. Nothing blocks beyond that lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"

namespace brask::client::rolling {

class Number {
 public:
  explicit Number(std::chrono::nanoseconds win, base::Clock& clock = base::Clock::Real());
  void Increment(double amount);  // exactly 0 does nothing
  void UpdateMax(double value);
  double Sum(base::Clock::wall_time_point t) const;
  double Max(base::Clock::wall_time_point t) const;  // 0 when no bucket counts
  double Avg(base::Clock::wall_time_point t) const;  // Sum / window seconds
  std::size_t Buckets() const;

 private:
  void RemoveOld(int64_t now);  // with mu_ held for writing
  const int64_t win_;           // whole seconds
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, double> buckets_;  // guarded by mu_; Unix second -> value
};

class Timing {
 public:
  explicit Timing(std::chrono::nanoseconds win, base::Clock& clock = base::Clock::Real());
  void Add(std::chrono::nanoseconds d);
  // The window's durations, ascending; within 1 s of the last sorting the earlier list.
  std::vector<std::chrono::nanoseconds> SortedDurations();
  uint32_t Percentile(double p);  // p from 0 to 100; whole milliseconds; 0 without durations
  uint32_t Mean();                // whole milliseconds; 0 without durations

 private:
  const int64_t win_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::vector<std::chrono::nanoseconds>> buckets_;  // guarded by mu_
  std::vector<std::chrono::nanoseconds> cached_;                      // guarded by mu_
  int64_t last_cached_ns_ = 0;                                        // guarded by mu_
};

}  // namespace brask::client::rolling
