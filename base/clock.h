#pragma once
// Clock: steady and wall time plus stop-aware sleeps and condition waits, injectable so that tests
// drive time. Clock::Real() is the process clock. FakeClock only moves when a test calls
// Advance/SetWall; its sleepers and waiters wake when their deadline is reached. Both are
// thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace base {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;           // monotonic
  virtual wall_time_point WallNow() = 0;  // calendar time
  // Sleeps until tp; false when st was stopped first (returns at once then).
  virtual bool SleepUntil(time_point tp, std::stop_token st = {}) = 0;
  bool SleepFor(duration d, std::stop_token st = {}) { return SleepUntil(Now() + d, st); }

  // Waits on cv (a std::condition_variable_any or a base::CondVar), whose lock lk the caller
  // holds, until pred() holds, tp is reached on this clock or st is stopped; returns pred() at the
  // end. Whoever makes pred() true does so under lk's mutex and then notifies cv. Lock order: lk's
  // mutex before the clock's own. On the real clock the wait is cv's own deadline wait and
  // allocates nothing; a fake clock arms a wake-up of its own.
  template <typename Cond, typename Lock, typename Pred>
  bool WaitUntil(Cond& cv, Lock& lk, time_point tp, std::stop_token st, Pred pred) {
    if (pred()) return true;
    if (steady_waits_) {
      if (tp == time_point::max()) return cv.wait(lk, std::move(st), pred);
      return cv.wait_until(lk, std::move(st), tp, pred);
    }
    std::stop_source wake;  // stopped by st or once tp is reached on this clock
    std::stop_callback relay(st, [&wake] { wake.request_stop(); });
    Arm(tp, wake);
    while (!pred()) {
      if (wake.stop_requested() || Now() >= tp) break;
      cv.wait(lk, wake.get_token(), pred);
    }
    Disarm(wake);
    return pred();
  }

  static Clock& Real();

 protected:
  // steady_waits: Now() is the steady clock and waits use their own deadline (the real clock).
  explicit Clock(bool steady_waits) : steady_waits_(steady_waits) {}
  // A clock whose time is not the steady clock's: arranges for wake to be stopped once tp is
  // reached. Disarm undoes Arm.
  virtual void Arm(time_point tp, std::stop_source& wake) = 0;
  virtual void Disarm(std::stop_source& wake) = 0;

 private:
  const bool steady_waits_;
};

class RealClock final : public Clock {
 public:
  RealClock() : Clock(true) {}
  time_point Now() override { return std::chrono::steady_clock::now(); }
  wall_time_point WallNow() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(time_point tp, std::stop_token st = {}) override;

 protected:
  void Arm(time_point, std::stop_source&) override {}  // never called: waits are steady
  void Disarm(std::stop_source&) override {}
};

class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point Now() override;
  wall_time_point WallNow() override;
  bool SleepUntil(time_point tp, std::stop_token st = {}) override;

  void Advance(duration d);         // moves steady and wall time together
  void SetWall(wall_time_point t);  // sets wall time only
  // Blocks until at least n tasks are sleeping or waiting on this clock (test synchronisation).
  void WaitForSleepers(int n);
  int sleepers() const;
  // At least n tasks sleep or wait on this clock, each until a time still ahead: none of them is
  // about to wake, so an Advance now is the next thing they see.
  bool Settled(int n) const;

 protected:
  void Arm(time_point tp, std::stop_source& wake) override;
  void Disarm(std::stop_source& wake) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_;                    // guarded by mu_
  wall_time_point wall_;              // guarded by mu_
  int sleepers_ = 0;                  // guarded by mu_; SleepUntil callers and armed waiters
  std::multiset<time_point> sleeps_;  // guarded by mu_; the SleepUntil callers' deadlines
  std::multimap<time_point, std::stop_source*> alarms_;  // guarded by mu_; armed waiters
};

// Ticker: fires every period from its creation; a slow reader skips missed ticks.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::duration period);
  // Waits for the next tick; false when st was stopped.
  bool Wait(std::stop_token st = {});
  void Reset(Clock::duration period);

 private:
  Clock& clock_;  // not owned
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace base
