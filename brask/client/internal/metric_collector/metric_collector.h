#pragma once
// The metric collectors of the client's circuit breaker: what one protected call reports
// (MetricResult, built from its event types by ResultOf), the default collector with its rolling
// numbers and timings, the process-wide registry of collector constructors, and the error
// percentage and health verdict the breaker reads from the default collector.
//
// Thread-safety: a collector's lock guards only which rolling objects it refers to: Update and the
// getters share it, Reset takes it alone; the rolling objects lock themselves. The registry is
// process-wide and locked. Nothing blocks beyond these locks.
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "brask/client/internal/rolling/rolling.h"

namespace brask::client::metric_collector {

struct MetricResult {
  double Attempts = 0, Errors = 0, Successes = 0, Failures = 0, Rejects = 0, ShortCircuits = 0,
         Timeouts = 0, FallbackSuccesses = 0, FallbackFailures = 0, ContextCanceled = 0,
         ContextDeadlineExceeded = 0;
  std::chrono::nanoseconds TotalDuration{0}, RunDuration{0};
  double ConcurrencyInUse = 0;
};

// One report as the collectors count it: one attempt, and the fields of the first event type
// ("success", "failure", "timeout", "rejected", "short-circuit", "context_canceled",
// "context_deadline_exceeded") and of an optional second one ("fallback-success",
// "fallback-failure"); other texts set nothing.
MetricResult ResultOf(const std::vector<std::string>& types, std::chrono::nanoseconds total,
                      std::chrono::nanoseconds run, double concurrency_in_use);

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  virtual void Reset() = 0;
  virtual void Update(const MetricResult& r) = 0;
};

class DefaultMetricCollector final : public MetricCollector {
 public:
  DefaultMetricCollector(std::chrono::nanoseconds win, base::Clock& clock = base::Clock::Real());
  void Reset() override;
  void Update(const MetricResult& r) override;  // ConcurrencyInUse is not recorded

  using NumberPtr = std::shared_ptr<rolling::Number>;
  using TimingPtr = std::shared_ptr<rolling::Timing>;
  NumberPtr NumRequests() const { return Get(&Set::numRequests); }
  NumberPtr Errors() const { return Get(&Set::errors); }
  NumberPtr Successes() const { return Get(&Set::successes); }
  NumberPtr Failures() const { return Get(&Set::failures); }
  NumberPtr Rejects() const { return Get(&Set::rejects); }
  NumberPtr ShortCircuits() const { return Get(&Set::shortCircuits); }
  NumberPtr Timeouts() const { return Get(&Set::timeouts); }
  NumberPtr FallbackSuccesses() const { return Get(&Set::fallbackSuccesses); }
  NumberPtr FallbackFailures() const { return Get(&Set::fallbackFailures); }
  NumberPtr ContextCanceled() const { return Get(&Set::contextCanceled); }
  NumberPtr ContextDeadlineExceeded() const { return Get(&Set::contextDeadlineExceeded); }
  TimingPtr TotalDuration() const;
  TimingPtr RunDuration() const;

 private:
  struct Set {
    NumberPtr numRequests, errors, successes, failures, rejects, shortCircuits, timeouts,
        contextCanceled, contextDeadlineExceeded, fallbackSuccesses, fallbackFailures;
    TimingPtr totalDuration, runDuration;
  };
  NumberPtr Get(NumberPtr Set::*field) const;
  const std::chrono::nanoseconds win_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  Set set_;  // guarded by mu_
};

using Constructor = std::function<std::unique_ptr<MetricCollector>(const std::string& name,
                                                                   std::chrono::nanoseconds win)>;

// The process-wide registry; it holds the default collector's constructor from the start.
class metricCollectorRegistry {
 public:
  metricCollectorRegistry();
  void Register(Constructor c);
  // One new collector per registered constructor, in registration order.
  std::vector<std::unique_ptr<MetricCollector>> InitializeMetricCollectors(
      const std::string& name, std::chrono::nanoseconds win);

 private:
  std::shared_mutex lock_;
  std::vector<Constructor> registry_;  // guarded by lock_
};
metricCollectorRegistry& Registry();

// Errors over requests in the window ending at t, in percent rounded to the nearest integer; 0
// without requests.
int ErrorPercent(const DefaultMetricCollector& c, base::Clock::wall_time_point t);
// Against the threshold: below healthy; equal not healthy without error; above not healthy with
// "the errorPercent(%d) exceed the ErrorPercentThreshold(%d)".
std::pair<bool, base::Status> IsHealthy(int error_percent, int threshold);

}  // namespace brask::client::metric_collector
