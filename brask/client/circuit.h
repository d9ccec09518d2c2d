#pragma once
// Circuit breakers of protected calls (Caller::CallWrapper, Caller::CallCtx): per (service,
// operation) pair configured with Client::ConfigureHystrix, a limit on calls in flight (tickets),
// a refusal while the pair fails, an outcome record per call and a fallback that answers instead.
// Pairs without a fallback are not protected at all.
//
// States: closed until, with at least "RequestVolumeThreshold" requests in the window
// ("SleepWindow"), the error percentage reaches "ErrorPercentThreshold"; then open (every call
// refused, recorded as "short-circuit") until "SleepWindow" has passed, when one trial call
// passes: its success closes the breaker with fresh statistics, its failure keeps it open for
// another window.
//
// Thread-safety: every operation may run on any task; each table and breaker has its own lock.
// Each breaker has one monitor task that feeds its statistics from a queue of 10000 reports (a
// full queue drops the report with a line on standard output; callers never wait). While reports
// come the monitor takes them every millisecond, so that a call does not wake it each time; after
// a millisecond without one it sleeps until the next report. It ends when the breaker is flushed
// or the circuit is destroyed. Returning a ticket hands the count in use to the pool's figures
// (calls run, most tickets in use) at once. The clock is injected (tests drive the window).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include "base/clock.h"
#include "base/status.h"
#include "brask/client/internal/metric_collector/metric_collector.h"
#include "brask/utils/handler.h"

namespace brask::client {

struct CallResult;

// The context of a protected call: its deadline, its cancellation and how deep it is nested
// inside fallbacks ("currentHierarchy").
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> canceled;  // may be null
  int64_t currentHierarchy = 0;
  bool Canceled() const { return canceled && canceled->load(); }
  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

using HystrixFallback =
    std::function<CallResult(const CallContext& ctx, const base::Status& err,
                             const std::string& svc, const std::string& op, utils::Req& req)>;

struct CommandConfig {                 // 0 takes the default
  int64_t Timeout = 0;                 // ms (1000); recorded only
  int64_t MaxConcurrentRequests = 0;   // 10
  int64_t RequestVolumeThreshold = 0;  // 20
  int64_t SleepWindow = 0;             // ms (5000)
  int64_t ErrorPercentThreshold = 0;   // 50
  HystrixFallback ErrorFallback;
};
using braskOpt = std::function<void(CommandConfig&)>;
braskOpt WithHystrixTimeout(int64_t ms);
braskOpt WithMaxConcurrentRequests(int64_t n);
braskOpt WithRequestVolumeThreshold(int64_t n);
braskOpt WithSleepWindow(int64_t ms);
braskOpt WithErrorPercentThreshold(int64_t n);
braskOpt WithErrorFallback(HystrixFallback f);

struct Settings {
  std::chrono::milliseconds Timeout{1000};
  int64_t MaxConcurrentRequests = 10;
  uint64_t RequestVolumeThreshold = 20;
  std::chrono::milliseconds SleepWindow{5000};
  int64_t ErrorPercentThreshold = 50;
};

// Errors of the breaker (text and code).
const base::Status& ErrMaxConcurrency();            // "max concurrency", 0
const base::Status& ErrCircuitOpen();               // "circuit open", 0
const base::Status& ErrCircuitOpenLackOfTicket();   // "circuit open:lack of ticket", 0
const base::Status& ErrTimeout();                   // "timeout", -1
const base::Status& ErrRecursiveHierarchyExceed();  // "recursive hierarchy exceed threshold", -1

class CircuitBreaker {
 public:
  CircuitBreaker(std::string name, Settings s, base::Clock& clock);
  ~CircuitBreaker();
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // (allowed, the refusal's reason). A refusal at an error percentage equal to the threshold
  // has no reason (an ok status). *trial (when given) tells whether the call admitted is the one
  // trial of an open breaker; its report must say so.
  std::pair<bool, base::Status> AllowRequest(bool* trial = nullptr);
  // The report of one call (the outcome first, the fallback's second); the trial's report closes
  // the breaker on "success" and keeps it open for another window otherwise.
  base::Status ReportEvent(const std::vector<std::string>& events,
                           std::chrono::steady_clock::time_point start,
                           std::chrono::nanoseconds run, bool trial = false);
  bool TakeTicket();
  void ReturnTicket();
  int64_t ActiveCount() const;
  bool IsOpen() const;
  friend struct TEST_Peer;  // tests wait for the monitor and hold it (test_peer.h)
  const metric_collector::DefaultMetricCollector& collector() const { return collector_; }
  // The ticket pool's figures over the window: tickets returned, and the most in use at a return.
  const rolling::Number& PoolExecuted() const { return executed_; }
  const rolling::Number& PoolMaxActiveRequests() const { return max_active_; }

 private:
  struct Execution {
    std::vector<std::string> types;
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds run{0};
    double concurrency = 0;
  };
  void monitor(std::stop_token st);

  const std::string name_;
  const Settings settings_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  bool open_ = false;                 // guarded by mu_
  bool trial_ = false;                // guarded by mu_; the trial call is out
  base::Clock::time_point opened_{};  // guarded by mu_; last opening or trial
  metric_collector::DefaultMetricCollector collector_;
  // Reports waiting for the monitor (at most kQueue). A busy monitor takes them every
  // millisecond, or at once when half the queue is used; an idle one is woken by the next report.
  static constexpr std::size_t kQueue = 10000;
  std::mutex q_mu_;
  std::condition_variable_any q_cv_;
  std::vector<Execution> q_;  // guarded by q_mu_
  bool idle_ = false;         // guarded by q_mu_; the monitor waits for a report
  std::mutex hold_mu_;        // held by the monitor while it takes a batch
  std::atomic<int64_t> queued_{0}, taken_{0};
  mutable std::mutex tickets_mu_;
  int64_t tickets_;                        // guarded by tickets_mu_
  rolling::Number executed_, max_active_;  // the ticket pool's figures
  std::jthread monitor_;
};

// The hold of one admitted protected call on its breaker: the ticket it took goes back and a
// trial ends however the call ends (an exception included); a trial that was not reported by
// then is reported as a failure, so that an open breaker cannot stay refusing for good.
class AdmittedCall {
 public:
  AdmittedCall(CircuitBreaker& b, bool trial, std::chrono::steady_clock::time_point start)
      : b_(b), trial_(trial), start_(start) {}
  ~AdmittedCall();
  AdmittedCall(const AdmittedCall&) = delete;
  AdmittedCall& operator=(const AdmittedCall&) = delete;
  bool TakeTicket();
  void ReturnTicket();  // once; again does nothing
  // The caller reports the call's events itself (the trial's outcome with them).
  void Reported() { trial_ = false; }

 private:
  CircuitBreaker& b_;
  bool trial_;
  const std::chrono::steady_clock::time_point start_;
  bool ticket_ = false;
};

class Circuit {
 public:
  explicit Circuit(base::Clock& clock = base::Clock::Real()) : clock_(&clock) {}
  // Stores settings and fallback for the pair and flushes every breaker.
  void configure(const std::string& svc, const std::string& op, const CommandConfig& c);
  bool byPass(const std::string& svc, const std::string& op);
  HystrixFallback getFunc(const std::string& name);
  Settings getSettings(const std::string& name);
  std::shared_ptr<CircuitBreaker> getCircuitBreaker(const std::string& name);
  void flush();

 private:
  base::Clock* const clock_;
  std::shared_mutex funcs_mu_, settings_mu_, breakers_mu_;
  std::map<std::string, HystrixFallback> funcs_;                     // guarded by funcs_mu_
  std::map<std::string, Settings> settings_;                         // guarded by settings_mu_
  std::map<std::string, std::shared_ptr<CircuitBreaker>> breakers_;  // guarded by breakers_mu_
};

}  // namespace brask::client
