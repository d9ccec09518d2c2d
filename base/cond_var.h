#pragma once
// CondVar: a condition variable over any lock, with stop-token waits, like
// std::condition_variable_any, but whose notify leaves its inner lock before it wakes anyone.
// std::condition_variable_any wakes its waiters while it holds that lock: on a busy core the
// woken task preempts the notifier only to wait for the lock again, two more task switches and
// two more futex calls for every hand-over.
//
// Thread-safe. As with a std::condition_variable notified after its lock is given up, a notify
// must not race with the destruction of the CondVar: its owner outlives every notifier (a waiter
// may still be returning from a wait when the CondVar goes; it keeps the inner lock alive).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace base {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept {
    Fence();
    cv_.notify_one();
  }
  void notify_all() noexcept {
    Fence();
    cv_.notify_all();
  }

  template <typename Lock>
  void wait(Lock& lk) {
    std::shared_ptr<std::mutex> inner = inner_;
    std::unique_lock<std::mutex> my(*inner);
    Unlocked<Lock> off(lk);
    std::unique_lock<std::mutex> my2(std::move(my));  // released before lk is taken again
    cv_.wait(my2);
  }

  template <typename Lock, typename Pred>
  void wait(Lock& lk, Pred pred) {
    while (!pred()) wait(lk);
  }

  // Waits until pred() holds or st is stopped; returns pred().
  template <typename Lock, typename Pred>
  bool wait(Lock& lk, std::stop_token st, Pred pred) {
    if (st.stop_requested()) return pred();
    std::stop_callback wake(st, [this] { notify_all(); });
    std::shared_ptr<std::mutex> inner = inner_;
    while (!pred()) {
      std::unique_lock<std::mutex> my(*inner);
      if (st.stop_requested()) return false;
      Unlocked<Lock> off(lk);
      std::unique_lock<std::mutex> my2(std::move(my));
      cv_.wait(my2);
    }
    return true;
  }

  // Waits until pred() holds, tp is reached or st is stopped; returns pred().
  template <typename Lock, typename Clock, typename Duration, typename Pred>
  bool wait_until(Lock& lk, std::stop_token st, const std::chrono::time_point<Clock, Duration>& tp,
                  Pred pred) {
    if (st.stop_requested()) return pred();
    std::stop_callback wake(st, [this] { notify_all(); });
    std::shared_ptr<std::mutex> inner = inner_;
    while (!pred()) {
      bool done;
      {
        std::unique_lock<std::mutex> my(*inner);
        if (st.stop_requested()) return false;
        Unlocked<Lock> off(lk);
        std::unique_lock<std::mutex> my2(std::move(my));
        done = cv_.wait_until(my2, tp) == std::cv_status::timeout || st.stop_requested();
      }
      if (done) return pred();
    }
    return true;
  }

 private:
  // Gives up the caller's lock for the scope of a wait and takes it back at its end.
  template <typename Lock>
  struct Unlocked {
    explicit Unlocked(Lock& l) : lk(l) { lk.unlock(); }
    ~Unlocked() { lk.lock(); }
    Lock& lk;
  };

  // Every waiter that saw the old state holds the inner lock until it sleeps on cv_: once the
  // notifier has had the lock, they all sleep and the wake-up that follows reaches them.
  void Fence() noexcept { std::lock_guard<std::mutex> g(*inner_); }

  std::shared_ptr<std::mutex> inner_ = std::make_shared<std::mutex>();
  std::condition_variable cv_;
};

}  // namespace base
