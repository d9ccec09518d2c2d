#pragma once
// brask/server/request_pool.h: the bounded set of request tasks that run call handlers.
//
// The gRPC server hands each call to TrySubmit from its own (few) tasks. A call is taken when a
// task is free or the queue has room; otherwise TrySubmit refuses it at once, without starting
// anything, and the caller answers the call itself. All tasks are started by the constructor, so
// the number of threads never depends on the load.
//
// A job goes straight to the task that became free last, when one waits: that task's stack and
// allocator cache are still warm, where handing jobs round all tasks in turn would touch every
// task's memory in turn.
//
// Thread-safety: TrySubmit may be called from any task. The destructor closes the queue, lets
// the tasks finish what was taken and joins them; it blocks while a job is still running.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cond_var.h"

namespace brask::server {

class RequestPool {
 public:
  // tasks >= 1 threads; queue: calls that may wait for a task (0: none wait).
  RequestPool(std::size_t tasks, std::size_t queue);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Takes the job, or returns false (job untouched) when every task is busy and the queue is
  // full, or the pool is closing.
  bool TrySubmit(std::function<void()>& job);

  std::size_t tasks() const { return threads_.size(); }

 private:
  // A task's place to wait for a job. The pool owns one per task, so it outlives the task and
  // can be woken after the lock is given up. job and handed are written by TrySubmit under mu_
  // before the wake, then read and cleared by the woken task alone, which runs the job without
  // taking mu_ again.
  struct Idle {
    base::Event wake;
    std::function<void()> job;  // handed over by TrySubmit
    bool handed = false;
  };
  void Work(Idle& me);

  const std::size_t queue_;
  std::mutex mu_;
  std::vector<Idle*> idle_;                   // guarded by mu_: waiting tasks, the latest last
  std::deque<std::function<void()>> jobs_;    // guarded by mu_: jobs that no task took yet
  std::size_t running_ = 0;                   // guarded by mu_: jobs being run
  bool closing_ = false;                      // guarded by mu_
  std::vector<std::unique_ptr<Idle>> slots_;  // written by the constructor only: one per task
  std::vector<std::thread> threads_;          // written by the constructor only
};

// The default number of request tasks: one per session with a waiting read and one more for its
// other call, at least 64. capacity_max is "max" of section fc (0 when capacity is off).
std::size_t DefaultCallTasks(int64_t capacity_max);

}  // namespace brask::server
