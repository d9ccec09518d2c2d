/*
 * Tokens are credited lazily: no timer runs, and Allow() adds what the time since the last refill
 * earned before it tries to take one.
 */
#include "brask/server/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace brask::server {

RateLimiter::RateLimiter(const Options& options, base::Clock& clock)
    : options_(options),
      unlimited_(options.rate <= 0),
      clock_(clock),
      tokens_(std::max(0, options.burst)),
      last_refill_(clock.Now()) {}

RateLimiter::Options RateLimiter::FromSection(long long rate_ms, long long burst) {
  Options o;
  o.rate = rate_ms > 0 ? 1000.0 / static_cast<double>(rate_ms) : 0;
  o.burst = static_cast<int>(std::clamp<long long>(burst, INT_MIN, INT_MAX));
  return o;
}

bool RateLimiter::Allow() {
  if (unlimited_) return true;
  std::lock_guard lk(mu_);
  auto now = clock_.Now();
  // A clock that stands still or steps back earns nothing and leaves last_refill_ alone, so no
  // span is credited twice.
  if (now > last_refill_) {
    double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    // Fractions are kept: at 50 tokens per second, 30 ms adds 1.5.
    tokens_ = std::min<double>(std::max(0, options_.burst), tokens_ + elapsed * options_.rate);
    last_refill_ = now;
  }
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

}  // namespace brask::server
