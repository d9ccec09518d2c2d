#pragma once
// brask/server/metrics/metrics.h: the admin command "metrics" over the sliding windows.
//
// The toolbox registers its delay and error-code windows here (AddSlidingDelayWindows,
// AddSlidingErrCodeWindows) after gauge::registryInst().initEx. Each "metrics" command then
// refreshes the gauges from the windows and the calls-in-flight counter and answers the text
// exposition:
//   module_request{type="passive",code=<code>}  count of each code over the window; a code that
//                                               has left the window is set back to 0
//   module_delay{type="max"|"min"|"avg"|"qps"}  the delay window's figures; an empty window's
//                                               extreme markers show as 0
//   concurrent_statistics                       calls in flight
// With the registry not ready (metrics off) the answer is empty.
//
// Thread-safety: all operations may be called from many tasks at once; the window lists are
// guarded by a read-write lock and normally complete before the server serves. Nothing blocks
// beyond short locks and the windows' own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brask/server/internal/gauge/registry.h"
#include "brask/server/metrics/window.h"

namespace brask::server {

class MetricsCommand {
 public:
  explicit MetricsCommand(gauge::Registry& registry) : registry_(registry) {}

  void AddSlidingErrCodeWindows(std::shared_ptr<errCodeWindow> w);
  void AddSlidingDelayWindows(std::shared_ptr<delayWindow> w);
  // Refreshes the gauges and returns the exposition ("" while the registry is not ready).
  std::string Run(int64_t concurrent);

 private:
  gauge::Registry& registry_;  // not owned
  std::shared_mutex slidingRwMu_;
  std::vector<std::shared_ptr<errCodeWindow>> slidingErrCodeWindows_;  // guarded by slidingRwMu_
  std::vector<std::shared_ptr<delayWindow>> slidingDelayWindows_;      // guarded by slidingRwMu_
  std::mutex codes_mu_;
  std::set<std::string> codes_;  // codes given a "module_request" series; guarded by codes_mu_
};

// The process-wide command over gauge::registryInst().
MetricsCommand& metricsInst();
void AddSlidingErrCodeWindows(std::shared_ptr<errCodeWindow> w);
void AddSlidingDelayWindows(std::shared_ptr<delayWindow> w);
// The admin command; other members of the query are ignored. `concurrent` is the current
// count of calls in flight.
std::string metrics(const std::map<std::string, std::string>& query, int64_t concurrent);

}  // namespace brask::server
