#include "brask/server/request_pool.h"

#include <algorithm>
#include <cstdint>

namespace brask::server {

RequestPool::RequestPool(std::size_t tasks, std::size_t queue) : queue_(queue) {
  tasks = std::max<std::size_t>(tasks, 1);
  idle_.reserve(tasks);
  slots_.reserve(tasks);
  threads_.reserve(tasks);
  for (std::size_t i = 0; i < tasks; ++i) {
    Idle& slot = *slots_.emplace_back(std::make_unique<Idle>());
    threads_.emplace_back([this, &slot] { Work(slot); });
  }
}

RequestPool::~RequestPool() {
  std::vector<Idle*> waiting;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    waiting = idle_;
  }
  for (Idle* t : waiting) t->wake.Post();
  for (auto& t : threads_) t.join();
}

bool RequestPool::TrySubmit(std::function<void()>& job) {
  Idle* to = nullptr;
  {
    std::lock_guard lk(mu_);
    // Taken jobs are the running ones and the queued ones: at most one per task plus the queue.
    if (closing_ || running_ + jobs_.size() >= threads_.size() + queue_) return false;
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
      return true;
    }
    to = idle_.back();
    idle_.pop_back();
    to->job = std::move(job);
    to->handed = true;
    ++running_;
  }
  // Woken once the lock is free, so that a woken task that preempts this one on a busy core finds
  // it free. Its Idle is the pool's, so it is still there however far the task has got by now.
  to->wake.Post();
  return true;
}

void RequestPool::Work(Idle& me) {
  std::unique_lock lk(mu_);
  for (;;) {
    std::function<void()> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lk.unlock();
    } else if (closing_) {
      return;  // closing, nothing left
    } else {
      idle_.push_back(&me);
      lk.unlock();
      me.wake.Wait();
      if (!me.handed) {  // closing: runs what is still queued, then ends
        lk.lock();
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        continue;
      }
      me.handed = false;
      job = std::move(me.job);  // counted as running by TrySubmit
    }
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
