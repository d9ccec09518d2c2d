/*
 * Keeps per-second buckets in ordered maps, so that expiry and window queries are both key-range
 * operations. Writers store a value under the clock's current second and then erase expired
 * buckets; readers skip old buckets without erasing them. Number folds a second's values into one
 * figure, while Timing keeps each duration and answers Percentile and Mean from one cached sorted
 * list.
 */
#include "brask/client/internal/rolling/rolling.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace brask::client::rolling {

namespace {

int64_t Seconds(base::Clock::wall_time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t Nanos(base::Clock::wall_time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

uint32_t Millis(std::chrono::nanoseconds d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Number::Number(std::chrono::nanoseconds win, base::Clock& clock)
    : win_(WholeSeconds(win)), clock_(clock) {}

void Number::RemoveOld(int64_t now) {
  // upper_bound makes the cut inclusive: with a window of 5, a write at second 105 deletes second
  // 100, which Sum at 105 would still have counted before that write.
  buckets_.erase(buckets_.begin(), buckets_.upper_bound(now - win_));
}

void Number::Increment(double amount) {
  if (amount == 0) return;
  const int64_t now = Seconds(clock_.WallNow());
  std::unique_lock lk(mu_);
  buckets_[now] += amount;
  RemoveOld(now);
}

void Number::UpdateMax(double value) {
  const int64_t now = Seconds(clock_.WallNow());
  std::unique_lock lk(mu_);
  auto [it, fresh] = buckets_.try_emplace(now, 0.0);
  if (value > it->second) it->second = value;
  RemoveOld(now);
}

double Number::Sum(base::Clock::wall_time_point t) const {
  const int64_t from = Seconds(t) - win_;
  std::shared_lock lk(mu_);
  double sum = 0;
  for (auto it = buckets_.lower_bound(from); it != buckets_.end(); ++it) sum += it->second;
  return sum;
}

double Number::Max(base::Clock::wall_time_point t) const {
  const int64_t from = Seconds(t) - win_;
  std::shared_lock lk(mu_);
  double max = 0;
  bool any = false;
  for (auto it = buckets_.lower_bound(from); it != buckets_.end(); ++it) {
    if (!any || it->second > max) max = it->second;
    any = true;
  }
  return max;
}

double Number::Avg(base::Clock::wall_time_point t) const {
  // The divisor is the full window even when few seconds have data; a window of 0 returns the
  // plain sum to avoid dividing by zero.
  return win_ == 0 ? Sum(t) : Sum(t) / static_cast<double>(win_);
}

std::size_t Number::Buckets() const {
  std::shared_lock lk(mu_);
  return buckets_.size();
}

Timing::Timing(std::chrono::nanoseconds win, base::Clock& clock)
    : win_(WholeSeconds(win)), clock_(clock) {}

void Timing::Add(std::chrono::nanoseconds d) {
  const int64_t now = Seconds(clock_.WallNow());
  std::unique_lock lk(mu_);
  buckets_[now].push_back(d);
  buckets_.erase(buckets_.begin(), buckets_.upper_bound(now - win_));
}

std::vector<std::chrono::nanoseconds> Timing::SortedDurations() {
  const auto wall = clock_.WallNow();
  const int64_t now_ns = Nanos(wall);
  {
    std::shared_lock lk(mu_);
    if (last_cached_ns_ != 0 && now_ns - last_cached_ns_ < 1'000'000'000) return cached_;
  }
  // The shared lock cannot be upgraded, so it is released first; two callers may both get here,
  // and each then rebuilds the list.
  std::unique_lock lk(mu_);
  std::vector<std::chrono::nanoseconds> all;
  for (auto it = buckets_.lower_bound(Seconds(wall) - win_); it != buckets_.end(); ++it)
    all.insert(all.end(), it->second.begin(), it->second.end());
  std::sort(all.begin(), all.end());
  cached_ = all;
  last_cached_ns_ = now_ns;
  return all;
}

uint32_t Timing::Percentile(double p) {
  auto sorted = SortedDurations();
  if (sorted.empty()) return 0;
  // Nearest rank, counted from 1: for 4 durations, p 50 gives ceil(2) = 2, the second smallest.
  // Casting a negative double to size_t would be undefined, hence the split at 0; the clamp caps p
  // above 100 at the largest.
  std::size_t index =
      p <= 0 ? 1
             : static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  index = std::clamp<std::size_t>(index, 1, sorted.size());
  return Millis(sorted[index - 1]);
}

uint32_t Timing::Mean() {
  auto sorted = SortedDurations();
  if (sorted.empty()) return 0;
  std::chrono::nanoseconds sum{0};
  for (auto d : sorted) sum += d;
  // Divides in nanoseconds first, so the fraction of a millisecond is dropped only once, at the
  // end.
  return Millis(sum / static_cast<int64_t>(sorted.size()));
}

}  // namespace brask::client::rolling
