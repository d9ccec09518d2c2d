#pragma once
// WaitGroup: counts outstanding tasks; Wait blocks until the count is back to zero.
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // False when the count did not reach zero within timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
  }
  int count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace base
