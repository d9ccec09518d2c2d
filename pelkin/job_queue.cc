/*
 * Hands jobs from the posting threads to one worker: Post queues under mu_ and wakes it, and Run
 * pops the front job and calls it unlocked.
 */
#include "pelkin/job_queue.h"

namespace pelkin {

JobQueue::~JobQueue() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
    // Once stop is requested, the wait in Run goes by the queue alone, so jobs left here would
    // still be run.
    jobs_.clear();
  }
  t.request_stop();
  cv_.notify_all();
}  // t joins here, outside the lock

bool JobQueue::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (jobs_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  cv_.notify_one();
  return true;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

std::int64_t JobQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void JobQueue::Run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      // False means that stop was requested and nothing is queued.
      if (!cv_.wait(lk, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job's failure is its own; the queue goes on.
    }
  }
}

}  // namespace pelkin
