#pragma once
// brask/server/rate_limiter.h: token bucket in front of the per-call pipeline.
// Allow() takes one token or refuses at once. The bucket starts full; with a finite rate a
// bucket of 0 tokens refuses every call, with an unlimited rate every call passes.
// Thread-safe; never blocks. The clock is injected so that tests drive time.
#include <mutex>

#include "base/clock.h"

namespace brask::server {

class RateLimiter {
 public:
  struct Options {
    double rate = 0;  // tokens per second; 0 or less: unlimited
    int burst = 0;    // bucket size; the bucket starts full
  };
  RateLimiter(const Options& options, base::Clock& clock = base::Clock::Real());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The limiter of the service section: one token per rate_ms milliseconds (unlimited when
  // rate_ms is 0 or less), burst tokens at most.
  static Options FromSection(long long rate_ms, long long burst);

  bool Allow();  // true: the call may pass

 private:
  const Options options_;
  const bool unlimited_;
  base::Clock& clock_;  // not owned; outlives the limiter
  std::mutex mu_;
  double tokens_;                        // guarded by mu_
  base::Clock::time_point last_refill_;  // guarded by mu_
};

}  // namespace brask::server
