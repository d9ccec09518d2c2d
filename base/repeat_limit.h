#pragma once
// RepeatLimit: keeps a failure that repeats from filling a log. Lines are grouped by kind (their
// format text). The first line of a kind is let through; for `period` after it further lines of
// that kind are only counted; the first one after the period is let through again with the
// count of those left out. Clear (a change of state, such as a connection that works again)
// lets the next line of every kind through at once and hands back the counts still pending, so
// that no count is lost. With a longest period above the period, a kind that keeps repeating
// (lines of it left out right up to the end of its period) doubles its period at each line let
// through, up to the longest, so a failure that lasts writes a number of lines that grows with
// the logarithm of its length; a kind that paused for a whole period starts again from the
// period. Thread-safe; the caller passes the time from its clock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace base {

class RepeatLimit {
 public:
  explicit RepeatLimit(Clock::duration period = std::chrono::seconds(10),
                       Clock::duration longest = Clock::duration::zero())
      : period_(period), longest_(std::max(period, longest)) {}

  // -1: leave this line out (it is counted). Otherwise log it; the value is the number of lines
  // of its kind left out before it.
  std::int64_t Admit(std::string_view kind, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = kinds_.find(kind);
    Clock::duration period = period_;
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) return 0;  // bounded: unknown kinds beyond it pass
      it = kinds_.emplace(std::string(kind), Kind{}).first;
    } else {
      Kind& k = it->second;
      if (now - k.logged < k.period) {
        ++k.left_out;
        k.seen = now;
        return -1;
      }
      // Still repeating: no pause as long as a period since the last line left out.
      if (k.left_out > 0 && now - k.seen < k.period) period = std::min(k.period * 2, longest_);
    }
    const std::int64_t left = it->second.left_out;
    it->second = Kind{now, now, 0, period};
    return left;
  }
  // Forgets every kind; returns those with lines left out and their counts.
  std::vector<std::pair<std::string, std::int64_t>> Clear() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto& [k, v] : kinds_) {
      if (v.left_out > 0) out.emplace_back(k, v.left_out);
    }
    kinds_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kMaxKinds = 256;
  struct Kind {
    Clock::time_point logged{};
    Clock::time_point seen{};  // the last line of the kind, let through or not
    std::int64_t left_out = 0;
    Clock::duration period{};
  };
  const Clock::duration period_;
  const Clock::duration longest_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mu_
};

}  // namespace base
