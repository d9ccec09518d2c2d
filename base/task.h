#pragma once
// Stop-aware tasks. TaskGroup owns std::jthreads; each task receives a std::stop_token and must
// return soon after a stop is requested. StopAndJoin (also run by the destructor) requests stop
// on every task and joins them. Spawn and StopAndJoin are thread-safe.
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAndJoin(); }

  // Starts fn(stop_token) on a new thread. Ignored after StopAndJoin.
  template <typename F>
  void Spawn(F&& fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    threads_.emplace_back(std::forward<F>(fn));
  }

  void RequestStop() {
    std::lock_guard lk(mu_);
    for (auto& t : threads_) t.request_stop();
  }

  void StopAndJoin() {
    std::list<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id())
        t.join();
      else if (t.joinable())
        t.detach();  // a task stopping its own group
    }
  }

 private:
  std::mutex mu_;
  std::list<std::jthread> threads_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace base
