/*
 * Answers the "metrics" command by copying figures from the registered sliding windows into a
 * gauge registry and returning the registry's text. Windows are added under an exclusive lock; a
 * run copies the lists under a shared lock and reads the windows after releasing it. Codes
 * reported by earlier runs are remembered, so that their series can be set to zero later. The free
 * functions forward to one process-wide instance.
 */
#include "brask/server/metrics/metrics.h"

#include <limits>

namespace brask::server {
namespace {

// The two int64 limits stand for "no sample yet"; any other value passes through unchanged.
int64_t ShowEmptyAsZero(int64_t v) {
  return v == std::numeric_limits<int64_t>::max() || v == std::numeric_limits<int64_t>::min() ? 0
                                                                                              : v;
}

}  // namespace

void MetricsCommand::AddSlidingErrCodeWindows(std::shared_ptr<errCodeWindow> w) {
  std::unique_lock lk(slidingRwMu_);
  slidingErrCodeWindows_.push_back(std::move(w));
}

void MetricsCommand::AddSlidingDelayWindows(std::shared_ptr<delayWindow> w) {
  std::unique_lock lk(slidingRwMu_);
  slidingDelayWindows_.push_back(std::move(w));
}

std::string MetricsCommand::Run(int64_t concurrent) {
  using gauge::WithMetricsClass;
  using gauge::WithMetricsCode;
  using gauge::WithMetricsType;
  if (!registry_.ready()) return "";
  std::vector<std::shared_ptr<errCodeWindow>> errs;
  std::vector<std::shared_ptr<delayWindow>> delays;
  {
    // The copied shared_ptrs keep each window alive during the run, and a slow getStats does not
    // hold up registration.
    std::shared_lock lk(slidingRwMu_);
    errs = slidingErrCodeWindows_;
    delays = slidingDelayWindows_;
  }

  std::set<std::string> seen;
  for (const auto& w : errs) {
    if (!w) continue;
    for (const auto& [code, n] : w->getStats()) {
      std::string c = std::to_string(code);
      (void)registry_.withLabelValues(
          static_cast<double>(n),
          {WithMetricsClass("module_request"), WithMetricsType("passive"), WithMetricsCode(c)});
      // The string is moved only after the registry call above has used it.
      seen.insert(std::move(c));
    }
  }
  {
    // A code that left the window reads 0 rather than its last count.
    std::lock_guard lk(codes_mu_);
    for (const std::string& c : codes_)
      if (!seen.count(c))
        (void)registry_.withLabelValues(0, {WithMetricsClass("module_request"),
                                            WithMetricsType("passive"), WithMetricsCode(c)});
    // Codes are added and never removed, so a code seen once is written on every later run. With
    // codes_ {0, 10110} and seen {0}, the loop above sets 10110 to 0.
    codes_.insert(seen.begin(), seen.end());
  }

  for (const auto& w : delays) {
    if (!w) continue;
    const DelayStats s = w->getStats();
    const std::pair<const char*, int64_t> rows[] = {
        {"max", s.max}, {"min", s.min}, {"avg", s.avg}, {"qps", s.qps}};
    for (const auto& [type, v] : rows)
      (void)registry_.withLabelValues(static_cast<double>(ShowEmptyAsZero(v)),
                                      {WithMetricsClass("module_delay"), WithMetricsType(type)});
  }

  (void)registry_.withLabelValues(static_cast<double>(concurrent),
                                  {WithMetricsClass("concurrent_statistics")});
  return registry_.toBuffer().value_or("");
}

MetricsCommand& metricsInst() {
  // Process-wide, like the gauge registry it reads; lives to process end.
  static auto* m = new MetricsCommand(gauge::registryInst());
  return *m;
}

void AddSlidingErrCodeWindows(std::shared_ptr<errCodeWindow> w) {
  metricsInst().AddSlidingErrCodeWindows(std::move(w));
}
void AddSlidingDelayWindows(std::shared_ptr<delayWindow> w) {
  metricsInst().AddSlidingDelayWindows(std::move(w));
}

std::string metrics(const std::map<std::string, std::string>&, int64_t concurrent) {
  return metricsInst().Run(concurrent);
}

}  // namespace brask::server
