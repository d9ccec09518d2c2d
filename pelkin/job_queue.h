#pragma once
// JobQueue: one worker thread that runs posted jobs in order, with a bounded queue. Post never
// waits: a job that finds the queue full is dropped and counted (the caller logs it), so a burst
// of posts costs queue slots, never threads. The thread starts with the first post.
// Destruction drops what is still queued and waits for the job that runs (a companion post is
// bounded by the HTTP client's limits). A job's exception is its own; the queue goes on.
// Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelkin {

class JobQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit JobQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // False when the queue is full: the job is dropped.
  bool Post(std::function<void()> job);
  std::size_t waiting() const;   // jobs queued, not yet started
  std::int64_t dropped() const;  // jobs refused so far

 private:
  void Run(std::stop_token stop);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::int64_t dropped_ = 0;                // guarded by mu_
  std::jthread thread_;                     // guarded by mu_; started by the first Post
};

}  // namespace pelkin
