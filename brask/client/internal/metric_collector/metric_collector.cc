/*
 * Turns the outcome of one protected call into rolling counts and derives a health verdict from
 * them. ResultOf maps event types to a MetricResult, Update adds it to the current set of rolling
 * objects, ErrorPercent reads two of their sums back, and IsHealthy compares the percentage with a
 * threshold. Reset swaps the whole set for an empty one. A separate registry holds the
 * constructors that make new collectors.
 */
#include "brask/client/internal/metric_collector/metric_collector.h"

#include <mutex>

#include "base/format.h"

namespace brask::client::metric_collector {

MetricResult ResultOf(const std::vector<std::string>& types, std::chrono::nanoseconds total,
                      std::chrono::nanoseconds run, double concurrency_in_use) {
  MetricResult r;
  r.Attempts = 1;
  r.TotalDuration = total;
  r.RunDuration = run;
  r.ConcurrencyInUse = concurrency_in_use;
  if (!types.empty()) {
    const std::string& t = types[0];
    if (t == "success") {
      r.Successes = 1;
    } else if (t == "failure") {
      r.Failures = r.Errors = 1;
    } else if (t == "timeout") {
      r.Timeouts = r.Errors = 1;
    } else if (t == "rejected") {
      r.Rejects = r.Errors = 1;
    } else if (t == "short-circuit") {
      r.ShortCircuits = r.Errors = 1;
    } else if (t == "context_canceled") {
      // Not counted as an error but still as an attempt, so it lowers the error percentage: one
      // failure and one cancellation give 50.
      r.ContextCanceled = 1;
    } else if (t == "context_deadline_exceeded") {
      r.ContextDeadlineExceeded = 1;
    }
  }
  if (types.size() > 1) {
    if (types[1] == "fallback-success") r.FallbackSuccesses = 1;
    if (types[1] == "fallback-failure") r.FallbackFailures = 1;
  }
  return r;
}

DefaultMetricCollector::DefaultMetricCollector(std::chrono::nanoseconds win, base::Clock& clock)
    : win_(win), clock_(clock) {
  // Fills set_, whose pointers are null until then and which Update dereferences without a check.
  Reset();
}

void DefaultMetricCollector::Reset() {
  auto n = [this] { return std::make_shared<rolling::Number>(win_, clock_); };
  auto t = [this] { return std::make_shared<rolling::Timing>(win_, clock_); };
  Set fresh{n(), n(), n(), n(), n(), n(), n(), n(), n(), n(), n(), t(), t()};
  std::unique_lock lk(mu_);
  set_ = std::move(fresh);
}

void DefaultMetricCollector::Update(const MetricResult& r) {
  // Shared is enough though counts change, because only the pointers in set_ are read here. It
  // also keeps Reset from swapping them halfway, so one report lands wholly in one set.
  std::shared_lock lk(mu_);
  set_.numRequests->Increment(r.Attempts);
  set_.errors->Increment(r.Errors);
  set_.successes->Increment(r.Successes);
  set_.failures->Increment(r.Failures);
  set_.rejects->Increment(r.Rejects);
  set_.shortCircuits->Increment(r.ShortCircuits);
  set_.timeouts->Increment(r.Timeouts);
  set_.fallbackSuccesses->Increment(r.FallbackSuccesses);
  set_.fallbackFailures->Increment(r.FallbackFailures);
  set_.contextCanceled->Increment(r.ContextCanceled);
  set_.contextDeadlineExceeded->Increment(r.ContextDeadlineExceeded);
  set_.totalDuration->Add(r.TotalDuration);
  set_.runDuration->Add(r.RunDuration);
}

DefaultMetricCollector::NumberPtr DefaultMetricCollector::Get(NumberPtr Set::*field) const {
  std::shared_lock lk(mu_);
  // The caller's copy outlives a Reset but then still refers to the replaced object, so fetch it
  // anew for current figures.
  return set_.*field;
}

DefaultMetricCollector::TimingPtr DefaultMetricCollector::TotalDuration() const {
  std::shared_lock lk(mu_);
  return set_.totalDuration;
}

DefaultMetricCollector::TimingPtr DefaultMetricCollector::RunDuration() const {
  std::shared_lock lk(mu_);
  return set_.runDuration;
}

metricCollectorRegistry::metricCollectorRegistry() {
  registry_.push_back([](const std::string&, std::chrono::nanoseconds win) {
    return std::make_unique<DefaultMetricCollector>(win);
  });
}

void metricCollectorRegistry::Register(Constructor c) {
  std::unique_lock lk(lock_);
  registry_.push_back(std::move(c));
}

std::vector<std::unique_ptr<MetricCollector>> metricCollectorRegistry::InitializeMetricCollectors(
    const std::string& name, std::chrono::nanoseconds win) {
  std::shared_lock lk(lock_);
  std::vector<std::unique_ptr<MetricCollector>> out;
  // The constructors run under the shared lock, so none may call Register, which wants the same
  // lock exclusively.
  for (const auto& c : registry_) out.push_back(c(name, win));
  return out;
}

metricCollectorRegistry& Registry() {
  static metricCollectorRegistry* r = new metricCollectorRegistry;  // process-wide
  return *r;
}

int ErrorPercent(const DefaultMetricCollector& c, base::Clock::wall_time_point t) {
  const double requests = c.NumRequests()->Sum(t);
  const double errors = c.Errors()->Sum(t);
  const double p = requests > 0 ? errors / requests * 100 : 0;
  // Adding 0.5 before the cast rounds to nearest: 3 errors in 7 requests give 42.86, then 43.36,
  // cut to 43.
  return static_cast<int>(p + 0.5);
}

std::pair<bool, base::Status> IsHealthy(int error_percent, int threshold) {
  if (error_percent < threshold) return {true, base::Status()};
  // The status is OK here too, so callers must take the verdict from the bool.
  if (error_percent == threshold) return {false, base::Status()};
  return {false,
          base::Status(base::Sprintf("the errorPercent(%d) exceed the ErrorPercentThreshold(%d)",
                                     error_percent, threshold))};
}

}  // namespace brask::client::metric_collector
