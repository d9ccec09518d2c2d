#pragma once
// Chan<T>: a bounded blocking queue with close, in the manner of a channel.
// Push blocks while full and returns false once the channel is closed; TryPush never blocks.
// Pop blocks until a value arrives or the channel is closed and drained.
// Capacity 0 is a rendezvous: Push returns only when a reader has taken the value.
// Thread-safe; Close() wakes every waiter. Values still queued at Close can be popped.
// Waits with a bound take a deadline on a base::Clock and a std::stop_token (PopUntil, PushUntil);
// the time-out forms wait on the real clock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/cond_var.h"

namespace base {

// kStopped: the wait's stop token was stopped first.
enum class PopStatus { kOk, kTimeout, kClosed, kStopped };

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t cap) : cap_(cap) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full (or, for capacity 0, until a reader takes the value). False once closed.
  bool Push(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < slots(); });
    if (closed_) return false;
    const std::uint64_t ticket = pushed_++;
    q_.emplace_back(ticket, std::move(v));
    if (cap_ > 0) return WakeReaderUnlocked(lk);
    not_empty_.notify_one();
    taken_.wait(lk, [&] { return closed_ || popped_ > ticket; });
    if (popped_ > ticket) return true;
    Withdraw(ticket);
    return false;
  }

  // Like Push, but gives up at deadline on clock or when st is stopped. False when full (or not
  // taken) in time, stopped, or closed.
  bool PushUntil(T v, Clock& clock, Clock::time_point deadline, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!clock.WaitUntil(not_full_, lk, deadline, st,
                         [&] { return closed_ || q_.size() < slots(); })) {
      return false;
    }
    if (closed_) return false;
    const std::uint64_t ticket = pushed_++;
    q_.emplace_back(ticket, std::move(v));
    if (cap_ > 0) return WakeReaderUnlocked(lk);
    not_empty_.notify_one();
    clock.WaitUntil(taken_, lk, deadline, st, [&] { return closed_ || popped_ > ticket; });
    if (popped_ > ticket) return true;
    Withdraw(ticket);
    return false;
  }

  // PushUntil on the real clock, timeout from now.
  template <typename Rep, typename Period>
  bool PushFor(T v, std::chrono::duration<Rep, Period> timeout) {
    Clock& real = Clock::Real();
    return PushUntil(std::move(v), real,
                     real.Now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  // Never blocks: false when full, closed, or (capacity 0) no reader is waiting.
  bool TryPush(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_readers_ <= q_.size()) return false;
    } else if (q_.size() >= cap_) {
      return false;
    }
    q_.emplace_back(pushed_++, std::move(v));
    if (cap_ > 0) return WakeReaderUnlocked(lk);
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value or close-and-drained (nullopt).
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    ++waiting_readers_;
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    --waiting_readers_;
    return TakeLocked();
  }

  // Waits until deadline on clock or until st is stopped. kClosed only when closed and nothing is
  // left; kStopped when st was stopped before a value came.
  PopStatus PopUntil(T& out, Clock& clock, Clock::time_point deadline, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_readers_;
    bool got =
        clock.WaitUntil(not_empty_, lk, deadline, st, [&] { return closed_ || !q_.empty(); });
    --waiting_readers_;
    if (!got) return st.stop_requested() ? PopStatus::kStopped : PopStatus::kTimeout;
    auto v = TakeLocked();
    if (!v) return PopStatus::kClosed;
    out = std::move(*v);
    return PopStatus::kOk;
  }

  // Waits without a deadline until a value comes, the channel is closed and drained, or st is
  // stopped.
  PopStatus Pop(T& out, std::stop_token st) {
    return PopUntil(out, Clock::Real(), Clock::time_point::max(), std::move(st));
  }

  // PopUntil on the real clock, timeout from now.
  template <typename Rep, typename Period>
  PopStatus Pop(T& out, std::chrono::duration<Rep, Period> timeout) {
    Clock& real = Clock::Real();
    return PopUntil(out, real, real.Now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::size_t slots() const { return cap_ == 0 ? SIZE_MAX : cap_; }

  // A buffered value is woken for once the lock is free: a reader woken under it would only wait
  // for the lock again (two more task switches on a busy core). The channel must outlive the
  // push, as for any member call; every owner keeps it (a member or a shared owner).
  bool WakeReaderUnlocked(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> TakeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front().second);
    popped_ = q_.front().first + 1;  // FIFO: every ticket below this one has been taken
    q_.pop_front();
    not_full_.notify_one();
    if (cap_ == 0) taken_.notify_all();
    return v;
  }

  void Withdraw(std::uint64_t ticket) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->first == ticket) {
        q_.erase(it);
        return;
      }
    }
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  CondVar not_full_;                           // waits on mu_
  CondVar not_empty_;                          // waits on mu_
  CondVar taken_;                              // rendezvous pushers wait on mu_
  std::deque<std::pair<std::uint64_t, T>> q_;  // guarded by mu_; (ticket, value)
  std::uint64_t pushed_ = 0;                   // guarded by mu_
  std::uint64_t popped_ = 0;                   // guarded by mu_; last taken ticket + 1
  std::size_t waiting_readers_ = 0;            // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
};

}  // namespace base
