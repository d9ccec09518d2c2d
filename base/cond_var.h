#pragma once
// CondVar: a condition variable over any lock, with stop-token waits, in the manner of
// std::condition_variable_any, built on a futex word. A wait takes no lock of its own, and a
// notify only counts and, when someone sleeps, wakes. The standard one holds an inner lock while
// it wakes, and a woken pthread waiter leaves its lock marked as contended: on a busy core the
// woken task preempts the notifier only to wait for that lock, and every wake-up costs a further
// futex call when the lock is given up.
//
// Which to take:
// - CondVar where tasks wait and are woken often on a busy path (channels, the request pool, the
//   reorder buffer, anything a request passes through), and for stop-token waits on any lock.
// - std::condition_variable for a plain wait with a std::unique_lock<std::mutex> that runs
//   rarely (start, stop, a test's hand-shake): it is the one every reader knows.
// - Neither directly when the wait has a deadline that a test should drive: wait through
//   base::Clock::WaitUntil on either kind, so that a FakeClock can end it.
// Never mix the two kinds on one predicate, and never wait without a predicate: wake-ups may be
// spurious and a notify before the wait is not kept.
//
// Event: a wake-up for one waiting task, kept until it is taken (a binary semaphore). What the
// poster wrote before Post is visible to the waiter after Wait.
//
// Thread-safe. Whoever makes a waiter's predicate true does so under the waiter's lock; the
// notify may follow after the lock is given up. A CondVar (an Event) outlives every wait on it and
// every notify (Post) in progress: a woken waiter may return before its notifier has left the
// notify, so the owner is kept by both sides (a member of a longer-lived object, a shared owner,
// or a task that is joined before the owner goes).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace base {

namespace futex {
// Sleeps while *word == expected, until woken, the deadline (steady clock) or a signal.
void Wait(std::atomic<uint32_t>& word, uint32_t expected,
          std::optional<std::chrono::steady_clock::time_point> deadline);
// Wakes up to n sleepers on word.
void Wake(std::atomic<uint32_t>& word, int n);
}  // namespace futex

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { Notify(1); }
  void notify_all() noexcept { Notify(kAll); }

  template <typename Lock, typename Pred>
  void wait(Lock& lk, Pred pred) {
    while (!pred()) Sleep(lk, {}, std::nullopt);
  }

  // Waits until pred() holds or st is stopped; returns pred().
  template <typename Lock, typename Pred>
  bool wait(Lock& lk, std::stop_token st, Pred pred) {
    if (st.stop_requested()) return pred();
    std::stop_callback wake(st, [this] { notify_all(); });
    while (!pred()) {
      if (!Sleep(lk, st, std::nullopt)) return pred();
    }
    return true;
  }

  // Waits until pred() holds, deadline is reached or st is stopped; returns pred().
  template <typename Lock, typename Pred>
  bool wait_until(Lock& lk, std::stop_token st, std::chrono::steady_clock::time_point deadline,
                  Pred pred) {
    if (st.stop_requested()) return pred();
    std::stop_callback wake(st, [this] { notify_all(); });
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline || !Sleep(lk, st, deadline)) return pred();
    }
    return true;
  }

 private:
  static constexpr int kAll = 1 << 30;

  // One sleep: the caller's lock is given up until a notify, the deadline or a stop, then taken
  // back. False when st was stopped.
  template <typename Lock>
  bool Sleep(Lock& lk, const std::stop_token& st,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    sleepers_.fetch_add(1);
    // Read under the caller's lock: a notify for a change made after this point moves seq_ on,
    // and the futex then does not sleep.
    const uint32_t seen = seq_.load();
    if (st.stop_requested()) {
      sleepers_.fetch_sub(1);
      return false;
    }
    lk.unlock();
    futex::Wait(seq_, seen, deadline);
    sleepers_.fetch_sub(1);
    lk.lock();
    return !st.stop_requested();
  }

  void Notify(int n) noexcept {
    seq_.fetch_add(1);
    if (sleepers_.load() > 0) futex::Wake(seq_, n);
  }

  std::atomic<uint32_t> seq_{0};       // moves on at every notify
  std::atomic<uint32_t> sleepers_{0};  // tasks between their read of seq_ and their wake
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Takes the wake-up, sleeping until there is one. One task waits at a time.
  void Wait() {
    for (;;) {
      uint32_t s = state_.load(std::memory_order_acquire);
      if (s == kPosted) {
        if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acquire)) return;
        continue;
      }
      if (s == kEmpty && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) {
        continue;
      }
      futex::Wait(state_, kSleeping, std::nullopt);
    }
  }

  // Leaves a wake-up (one at most is kept) and wakes the waiter if it sleeps.
  void Post() {
    if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) futex::Wake(state_, 1);
  }

 private:
  static constexpr uint32_t kEmpty = 0, kPosted = 1, kSleeping = 2;
  std::atomic<uint32_t> state_{kEmpty};
};

}  // namespace base
