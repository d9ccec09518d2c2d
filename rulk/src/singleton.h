#pragma once
// halcor::Singleton<T>: the library's process-wide single instances (configuration manager,
// dispatcher, timer manager, asynchronous workers, connection pool). Created on first use under
// one creation lock shared by all of them, never destroyed: the library's C entry points and its
// worker threads reach them at any time until the process ends.
#include <atomic>
#include <mutex>

namespace halcor {

std::mutex& SingletonCreationLock();

template <typename T>
class Singleton {
 public:
  static T& instance() {
    T* p = ptr_.load(std::memory_order_acquire);
    if (p == nullptr) {
      std::lock_guard lk(SingletonCreationLock());
      p = ptr_.load(std::memory_order_relaxed);
      if (p == nullptr) {
        p = new T();
        ptr_.store(p, std::memory_order_release);
      }
    }
    return *p;
  }

 private:
  static inline std::atomic<T*> ptr_{nullptr};
};

}  // namespace halcor
