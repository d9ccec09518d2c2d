#include "vemor/instance/session_thread.h"

#include <pthread.h>
#include <sched.h>

namespace vemor::instance {

void SessionThread::Loop(std::shared_ptr<State> s) {
  // Engine work is throughput work: a woken worker does not preempt the request task that woke
  // it, which then sends its answer first.
  sched_param batch{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->has_job || s->quit; });
    if (!s->has_job) return;
    std::function<void(std::stop_token)> job = std::move(s->job);
    s->job = nullptr;
    s->has_job = false;
    std::stop_token token = s->stop.get_token();
    lk.unlock();
    job(std::move(token));
    // What the worker holds goes before it counts as ended: the owner may go with it (then this
    // object's owner is gone too, and only `s` is left to this loop).
    job = nullptr;
    lk.lock();
    s->running = false;
    s->cv.notify_all();
  }
}

SessionThread::~SessionThread() {
  if (!thread_.joinable()) return;
  bool self;
  {
    std::lock_guard lk(s_->mu);
    s_->quit = true;
    self = s_->tid == std::this_thread::get_id();
  }
  s_->cv.notify_all();
  if (self) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SessionThread::Run(std::function<void(std::stop_token)> job, bool wake) {
  {
    std::lock_guard lk(s_->mu);
    s_->stop = std::stop_source();
    s_->job = std::move(job);
    s_->has_job = true;
    s_->running = true;
    if (!thread_.joinable()) {
      thread_ = std::thread(&SessionThread::Loop, s_);
      s_->tid = thread_.get_id();
    }
  }
  joinable_ = true;
  if (wake) s_->cv.notify_all();
}

void SessionThread::Wake() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->has_job) return;  // nothing waits to start: an idle thread is left asleep
  }
  s_->cv.notify_all();
}

bool SessionThread::on_this_thread() const {
  std::lock_guard lk(s_->mu);
  return thread_.joinable() && s_->tid == std::this_thread::get_id();
}

void SessionThread::request_stop() {
  bool waiting;
  {
    std::lock_guard lk(s_->mu);
    s_->stop.request_stop();
    waiting = s_->has_job;
  }
  if (waiting) s_->cv.notify_all();  // a job not started yet starts and sees the stop
}

void SessionThread::join() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->running; });
  joinable_ = false;
}

void SessionThread::detach() {
  {
    std::lock_guard lk(s_->mu);
    s_->quit = true;
  }
  s_->cv.notify_all();
  if (thread_.joinable()) thread_.detach();
  s_ = std::make_shared<State>();
  joinable_ = false;
}

}  // namespace vemor::instance
