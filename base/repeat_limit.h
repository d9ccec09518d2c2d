#pragma once
// RepeatLimit: keeps a failure that repeats from filling a log. Lines are grouped by kind (their
// format text). The first line of a kind is let through; for `period` after it further lines of
// that kind are only counted; the first one after the period is let through again with the
// count of those left out. Clear (a change of state, such as a connection that works again)
// lets the next line of every kind through at once and hands back the counts still pending, so
// that no count is lost. Thread-safe; the caller passes the time from its clock.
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
  explicit RepeatLimit(Clock::duration period = std::chrono::seconds(10)) : period_(period) {}

  // -1: leave this line out (it is counted). Otherwise log it; the value is the number of lines
  // of its kind left out before it.
  std::int64_t Admit(std::string_view kind, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) return 0;  // bounded: unknown kinds beyond it pass
      it = kinds_.emplace(std::string(kind), Kind{}).first;
    } else if (now - it->second.logged < period_) {
      ++it->second.left_out;
      return -1;
    }
    const std::int64_t left = it->second.left_out;
    it->second = Kind{now, 0};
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
    std::int64_t left_out = 0;
  };
  const Clock::duration period_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mu_
};

}  // namespace base
