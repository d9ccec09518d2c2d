#include "brask/server/request_pool.h"

#include <algorithm>
#include <cstdint>

namespace brask::server {

RequestPool::RequestPool(std::size_t tasks, std::size_t queue) : queue_(queue) {
  tasks = std::max<std::size_t>(tasks, 1);
  threads_.reserve(tasks);
  for (std::size_t i = 0; i < tasks; ++i) threads_.emplace_back([this] { Work(); });
}

RequestPool::~RequestPool() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool RequestPool::TrySubmit(std::function<void()>& job) {
  {
    std::lock_guard lk(mu_);
    // Taken jobs are the running ones and the queued ones: at most one per task plus the queue.
    if (closing_ || running_ + jobs_.size() >= threads_.size() + queue_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void RequestPool::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ready_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closing, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lk.unlock();
    job();
    job = nullptr;  // what the job holds goes before the task counts as free
    lk.lock();
    --running_;
  }
}

std::size_t DefaultCallTasks(int64_t capacity_max) {
  return static_cast<std::size_t>(std::max<int64_t>(64, 2 * std::max<int64_t>(capacity_max, 0)));
}

}  // namespace brask::server
