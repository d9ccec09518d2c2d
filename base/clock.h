#pragma once
// Clock: steady and wall time plus stop-aware sleeps, injectable so that tests drive time.
// Clock::Real() is the process clock. FakeClock only moves when a test calls Advance/SetWall;
// its sleepers wake when their deadline is reached. Both are thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  wall_time_point WallNow() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(time_point tp, std::stop_token st = {}) override;
};

class FakeClock final : public Clock {
 public:
  FakeClock();
  time_point Now() override;
  wall_time_point WallNow() override;
  bool SleepUntil(time_point tp, std::stop_token st = {}) override;

  void Advance(duration d);               // moves steady and wall time together
  void SetWall(wall_time_point t);        // sets wall time only
  // Blocks until at least n tasks are sleeping on this clock (test synchronisation).
  void WaitForSleepers(int n);
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_;        // guarded by mu_
  wall_time_point wall_;  // guarded by mu_
  int sleepers_ = 0;      // guarded by mu_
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
