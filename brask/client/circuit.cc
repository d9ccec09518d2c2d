/*
 * Decides for each service and operation pair whether a call may go ahead, from the failures and
 * the concurrency of earlier calls. ReportEvent puts outcomes in a queue, the breaker's monitor
 * thread folds them into the collector, and AllowRequest reads its decision from there, so it can
 * lag slightly behind the latest calls. Tickets cap the calls running at once, and AdmittedCall
 * gives back a ticket and settles a trial when it goes out of scope. Circuit keeps settings,
 * fallbacks and breakers by name, builds a breaker at first use and drops all of them whenever a
 * pair is configured.
 */
#include "brask/client/circuit.h"
#include "brask/client/test_peer.h"

#include <cstdio>

#include "base/format.h"

namespace brask::client {

// The Status is built at the first call and never deleted, so the returned reference stays valid
// even while static objects are being destroyed.
#define BRASK_CIRCUIT_ERROR(name, text, code)                    \
  const base::Status& name() {                                   \
    static const base::Status* s = new base::Status(text, code); \
    return *s;                                                   \
  }
BRASK_CIRCUIT_ERROR(ErrMaxConcurrency, "max concurrency", 0)
BRASK_CIRCUIT_ERROR(ErrCircuitOpen, "circuit open", 0)
BRASK_CIRCUIT_ERROR(ErrCircuitOpenLackOfTicket, "circuit open:lack of ticket", 0)
BRASK_CIRCUIT_ERROR(ErrTimeout, "timeout", -1)
BRASK_CIRCUIT_ERROR(ErrRecursiveHierarchyExceed, "recursive hierarchy exceed threshold", -1)
#undef BRASK_CIRCUIT_ERROR

braskOpt WithHystrixTimeout(int64_t ms) {
  return [ms](CommandConfig& c) { c.Timeout = ms; };
}
braskOpt WithMaxConcurrentRequests(int64_t n) {
  return [n](CommandConfig& c) { c.MaxConcurrentRequests = n; };
}
braskOpt WithRequestVolumeThreshold(int64_t n) {
  return [n](CommandConfig& c) { c.RequestVolumeThreshold = n; };
}
braskOpt WithSleepWindow(int64_t ms) {
  return [ms](CommandConfig& c) { c.SleepWindow = ms; };
}
braskOpt WithErrorPercentThreshold(int64_t n) {
  return [n](CommandConfig& c) { c.ErrorPercentThreshold = n; };
}
braskOpt WithErrorFallback(HystrixFallback f) {
  // The fallback is copied, not moved, into the config, so one option can be applied to several
  // configs.
  return [f = std::move(f)](CommandConfig& c) { c.ErrorFallback = f; };
}

CircuitBreaker::CircuitBreaker(std::string name, Settings s, base::Clock& clock)
    : name_(std::move(name)),
      settings_(s),
      clock_(clock),
      collector_(s.SleepWindow, clock),
      tickets_(s.MaxConcurrentRequests),
      executed_(s.SleepWindow, clock),
      max_active_(s.SleepWindow, clock) {
  // The thread starts in the body, once every member it uses has been initialised.
  monitor_ = std::jthread([this](std::stop_token st) { monitor(st); });
}

CircuitBreaker::~CircuitBreaker() { monitor_.request_stop(); }

void CircuitBreaker::monitor(std::stop_token st) {
  std::vector<Execution> batch;
  bool busy = false;  // the last round found reports
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(q_mu_);
      if (busy) {
        // After a busy round ReportEvent stays silent until the queue is half full; the 1 ms limit
        // picks up smaller batches without a wake-up for each report.
        q_cv_.wait_for(lk, st, std::chrono::milliseconds(1),
                       [&] { return q_.size() >= kQueue / 2; });
      } else {
        // Set under q_mu_ before sleeping, so the next report sees it and sends the wake-up this
        // untimed wait depends on.
        idle_ = true;
        q_cv_.wait(lk, st, [&] { return !q_.empty(); });
        idle_ = false;
      }
    }
    // Taken before the queue is emptied, so that while HoldReports has the lock, reports pile up
    // in q_ and can fill it.
    std::lock_guard hold(hold_mu_);
    {
      std::lock_guard lk(q_mu_);
      batch.swap(q_);
    }
    busy = !batch.empty();
    for (const auto& e : batch) {
      const auto total = std::chrono::steady_clock::now() - e.start;
      collector_.Update(metric_collector::ResultOf(
          e.types, std::chrono::duration_cast<std::chrono::nanoseconds>(total), e.run,
          e.concurrency));
      // Counted after the collector update: once Drain sees the number, the statistics include
      // that report.
      taken_.fetch_add(1);
    }
    batch.clear();
  }
}

// Waits just for reports queued before the call. It must not run while HoldReports' lock is held
// with reports pending, as the monitor could not go on.
void TEST_Peer::Drain(CircuitBreaker& b) {
  const int64_t want = b.queued_.load();
  while (b.taken_.load() < want) std::this_thread::yield();
}

std::unique_lock<std::mutex> TEST_Peer::HoldReports(CircuitBreaker& b) {
  return std::unique_lock(b.hold_mu_);
}

bool CircuitBreaker::IsOpen() const {
  std::shared_lock lk(mu_);
  return open_;
}

// With a window of 5000 ms and opening at 0, a call at 4999 is refused and one at 5000 passes as
// the trial. Further calls are refused until that trial is reported; if it fails at 5200, the next
// may pass at 10200. A caller given a trial must therefore report its outcome with the trial flag
// set.
std::pair<bool, base::Status> CircuitBreaker::AllowRequest(bool* trial) {
  if (trial) *trial = false;
  {
    std::unique_lock lk(mu_);
    if (open_) {
      // After a whole sleep window one trial call passes; its outcome closes or keeps it open.
      if (!trial_ && clock_.Now() - opened_ >= settings_.SleepWindow) {
        trial_ = true;
        opened_ = clock_.Now();
        if (trial) *trial = true;
        return {true, base::Status()};
      }
      return {false, base::Status("open:true,forceOpen:false")};
    }
  }
  const auto requests = static_cast<uint64_t>(collector_.NumRequests()->Sum(clock_.WallNow()));
  // Too few requests prove nothing: with a threshold of 20, 19 failures out of 19 still let the
  // call through.
  if (requests < settings_.RequestVolumeThreshold) return {true, base::Status()};
  auto [healthy, why] =
      metric_collector::IsHealthy(metric_collector::ErrorPercent(collector_, clock_.WallNow()),
                                  static_cast<int>(settings_.ErrorPercentThreshold));
  if (healthy) return {true, base::Status()};
  {
    std::unique_lock lk(mu_);
    // Calls can find the bad percentage together; the first one sets the start of the window and
    // the others leave it alone.
    if (!open_) {
      open_ = true;
      opened_ = clock_.Now();
    }
  }
  return {false, why};  // no reason when the percentage equals the threshold
}

base::Status CircuitBreaker::ReportEvent(const std::vector<std::string>& events,
                                         std::chrono::steady_clock::time_point start,
                                         std::chrono::nanoseconds run, bool trial) {
  if (events.empty()) return base::Status("no event types sent for metrics");
  if (trial) {
    std::unique_lock lk(mu_);
    if (open_ && trial_) {
      trial_ = false;
      // The first event alone decides the trial, so the main outcome has to lead the list.
      if (events[0] == "success") {
        open_ = false;
        collector_.Reset();  // fresh statistics once closed
      } else {
        opened_ = clock_.Now();  // another whole window from the trial's end
      }
    }
  }
  const int64_t max = settings_.MaxConcurrentRequests;
  // With 10 tickets and 7 left, 3 are in use and the report carries 0.3; a limit below 1 gives 0
  // instead of a division by zero.
  const double in_use =
      max >= 1 ? static_cast<double>(ActiveCount()) / static_cast<double>(max) : 0;
  bool wake = false, full = false;
  {
    std::lock_guard lk(q_mu_);
    // A full queue drops the report rather than blocking the call, and the caller still gets an ok
    // status.
    if (q_.size() >= kQueue) {
      full = true;
    } else {
      q_.push_back(Execution{events, start, run, in_use});
      queued_.fetch_add(1);
      wake = idle_ || q_.size() == kQueue / 2;
      idle_ = false;  // one wake-up is enough
    }
  }
  if (wake) q_cv_.notify_one();
  if (full) {
    std::printf("metrics channel (%s) is at capacity\n", name_.c_str());
    std::fflush(stdout);
  }
  return base::Status();
}

bool CircuitBreaker::TakeTicket() {
  std::lock_guard lk(tickets_mu_);
  if (tickets_ <= 0) return false;
  --tickets_;
  return true;
}

void CircuitBreaker::ReturnTicket() {
  const int64_t active = ActiveCount();  // the returning ticket still counted
  executed_.Increment(1);
  max_active_.UpdateMax(static_cast<double>(active));
  std::lock_guard lk(tickets_mu_);
  ++tickets_;
}

int64_t CircuitBreaker::ActiveCount() const {
  std::lock_guard lk(tickets_mu_);
  return settings_.MaxConcurrentRequests - tickets_;
}

AdmittedCall::~AdmittedCall() {
  ReturnTicket();
  // A trial left unreported would keep trial_ set in the breaker, which would then refuse every
  // later call.
  if (trial_) (void)b_.ReportEvent({"failure"}, start_, std::chrono::nanoseconds(0), true);
}

bool AdmittedCall::TakeTicket() {
  ticket_ = b_.TakeTicket();
  return ticket_;
}

void AdmittedCall::ReturnTicket() {
  if (ticket_) b_.ReturnTicket();
  ticket_ = false;
}

void Circuit::configure(const std::string& svc, const std::string& op, const CommandConfig& c) {
  const std::string name = svc + "_" + op;
  Settings s;
  // A zero field means "not set" and keeps the default from Settings.
  if (c.Timeout) s.Timeout = std::chrono::milliseconds(c.Timeout);
  if (c.MaxConcurrentRequests) s.MaxConcurrentRequests = c.MaxConcurrentRequests;
  if (c.RequestVolumeThreshold)
    s.RequestVolumeThreshold = static_cast<uint64_t>(c.RequestVolumeThreshold);
  if (c.SleepWindow) s.SleepWindow = std::chrono::milliseconds(c.SleepWindow);
  if (c.ErrorPercentThreshold) s.ErrorPercentThreshold = c.ErrorPercentThreshold;
  {
    std::unique_lock lk(settings_mu_);
    settings_[name] = s;
  }
  {
    std::unique_lock lk(funcs_mu_);
    funcs_[name] = c.ErrorFallback;
  }
  // Comes last, so that breakers built afterwards find the new settings.
  flush();
}

bool Circuit::byPass(const std::string& svc, const std::string& op) {
  // True for a pair that was never configured or was configured without a fallback.
  return !getFunc(svc + "_" + op);
}

HystrixFallback Circuit::getFunc(const std::string& name) {
  // Returns a copy, so the fallback can run without holding the lock.
  std::shared_lock lk(funcs_mu_);
  auto it = funcs_.find(name);
  return it == funcs_.end() ? HystrixFallback() : it->second;
}

Settings Circuit::getSettings(const std::string& name) {
  std::shared_lock lk(settings_mu_);
  auto it = settings_.find(name);
  return it == settings_.end() ? Settings() : it->second;
}

std::shared_ptr<CircuitBreaker> Circuit::getCircuitBreaker(const std::string& name) {
  {
    std::shared_lock lk(breakers_mu_);
    auto it = breakers_.find(name);
    if (it != breakers_.end()) return it->second;
  }
  const Settings s = getSettings(name);
  std::unique_lock lk(breakers_mu_);
  auto& slot = breakers_[name];
  // Looked up again under the exclusive lock, because another task may have built the breaker
  // since the shared lookup.
  if (!slot) slot = std::make_shared<CircuitBreaker>(name, s, *clock_);
  return slot;
}

void Circuit::flush() {
  std::map<std::string, std::shared_ptr<CircuitBreaker>> gone;
  {
    std::unique_lock lk(breakers_mu_);
    // Swapped out so that breakers are destroyed after the lock is released; destroying one joins
    // its monitor thread, which would hold up every lookup.
    gone.swap(breakers_);
  }
  // The breakers (and their monitor tasks) end once the calls still holding them are done.
}

}  // namespace brask::client
