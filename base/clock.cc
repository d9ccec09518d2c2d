#include "base/clock.h"

#include <thread>

#include "base/cond_var.h"

namespace base {

Clock& Clock::Real() {
  // Never destroyed: tasks that outlive main (log flushers, signal tasks) may still read it
  // while the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

bool RealClock::SleepUntil(time_point tp, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (!st.stop_possible()) {
    std::this_thread::sleep_until(tp);
    return true;
  }
  // Nothing here allocates (a std::condition_variable_any would, for its inner lock).
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, st, tp, [] { return false; });  // wakes at tp or on stop
  return !st.stop_requested();
}

FakeClock::FakeClock()
    : Clock(false),
      now_(time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::from_time_t(1700000000)) {}

Clock::time_point FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

Clock::wall_time_point FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  return wall_;
}

bool FakeClock::SleepUntil(time_point tp, std::stop_token st) {
  std::unique_lock lk(mu_);
  ++sleepers_;
  const auto at = sleeps_.insert(tp);
  cv_.notify_all();
  bool reached = cv_.wait(lk, st, [&] { return now_ >= tp; });
  sleeps_.erase(at);
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void FakeClock::Arm(time_point tp, std::stop_source& wake) {
  std::lock_guard lk(mu_);
  if (now_ >= tp) {
    wake.request_stop();
  }
  alarms_.emplace(tp, &wake);
  ++sleepers_;
  cv_.notify_all();
}

void FakeClock::Disarm(std::stop_source& wake) {
  std::lock_guard lk(mu_);
  for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
    if (it->second == &wake) {
      alarms_.erase(it);
      --sleepers_;
      cv_.notify_all();
      return;
    }
  }
}

void FakeClock::Advance(duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  // A waiter's wake runs only a notify of the waiter's condition (no lock of ours), and the
  // waiter disarms under mu_, so the source outlives this call.
  for (auto it = alarms_.begin(); it != alarms_.end() && it->first <= now_; ++it) {
    it->second->request_stop();
  }
  cv_.notify_all();
}

void FakeClock::SetWall(wall_time_point t) {
  std::lock_guard lk(mu_);
  wall_ = t;
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

bool FakeClock::Settled(int n) const {
  std::lock_guard lk(mu_);
  if (sleepers_ < n) return false;
  if (!sleeps_.empty() && *sleeps_.begin() <= now_) return false;
  return alarms_.empty() || alarms_.begin()->first > now_;
}

int FakeClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

Ticker::Ticker(Clock& clock, Clock::duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticker::Wait(std::stop_token st) {
  if (!clock_.SleepUntil(next_, st)) return false;
  const auto now = clock_.Now();
  next_ += period_;
  if (next_ <= now) {  // skip ticks that a slow reader missed
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

void Ticker::Reset(Clock::duration period) {
  period_ = period;
  next_ = clock_.Now() + period;
}

}  // namespace base
