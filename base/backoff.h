#pragma once
// Backoff: when to try a connection again. After a failed attempt the next one waits first
// `first`, then twice as long after each further failure, at most `most`; a success resets it, so
// the first attempt after a working connection is made at once. One per connection; not
// thread-safe. Times come from the caller's clock.
#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace base {

class Backoff {
 public:
  explicit Backoff(Clock::duration first = std::chrono::milliseconds(100),
                   Clock::duration most = std::chrono::seconds(5))
      : first_(first), most_(most), delay_(first) {}

  // True when an attempt may be made at now.
  bool Ready(Clock::time_point now) const { return !waiting_ || now >= next_; }
  // The wait that the next failure starts (for a line that announces it).
  Clock::duration NextWait() const { return delay_; }
  // Returns the wait before the next attempt.
  Clock::duration Failed(Clock::time_point now) {
    const Clock::duration wait = delay_;
    next_ = now + wait;
    delay_ = std::min(delay_ * 2, most_);
    waiting_ = true;
    return wait;
  }
  void Succeeded() {
    waiting_ = false;
    delay_ = first_;
  }

 private:
  const Clock::duration first_, most_;
  Clock::duration delay_;  // the wait after the next failure
  Clock::time_point next_{};
  bool waiting_ = false;
};

}  // namespace base
