#pragma once
// StopBound: one deadline that the steps of a stop running on one thread share, so that the
// steps which talk to a remote peer (removing a registration, logging out of load reporting)
// take at most that long together however many there are.
//
//   {
//     base::StopBound::Scope bound(std::chrono::seconds(3));  // the first steps of a stop
//     ... steps; each asks StopBound::Deadline(3s) and gives up when it has passed ...
//   }
//
// Outside a Scope, Deadline(limit) is simply limit from now. RunWithin runs a step that cannot
// be bounded from inside on a task of its own and stops waiting for it at the deadline. A Paused
// leaves a local wait among the steps (one that asks no peer) out of the shared deadline.
//
// Thread-safety: a Scope belongs to the thread that made it; RunWithin may be called anywhere.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace base {

class StopBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the thread's shared deadline, limit from now, for the Scope's life (scopes nest: the
  // earlier deadline holds).
  class Scope {
   public:
    explicit Scope(std::chrono::milliseconds limit) : saved_(Current()) {
      const auto d = Clock::now() + limit;
      Current() = saved_ && *saved_ < d ? *saved_ : d;
    }
    explicit Scope(Clock::time_point deadline) : saved_(Current()) {
      Current() = saved_ && *saved_ < deadline ? *saved_ : deadline;
    }
    ~Scope() { Current() = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::optional<Clock::time_point> saved_;
  };

  // For its life the thread's shared deadline stands still: when it ends, the deadline of the
  // innermost Scope moves later by the time spent inside. Outside a Scope it does nothing.
  class Paused {
   public:
    Paused() : start_(Clock::now()) {}
    ~Paused() {
      if (auto& d = Current()) *d += Clock::now() - start_;
    }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;

   private:
    const Clock::time_point start_;
  };

  // The earlier of the thread's shared deadline and limit from now.
  static Clock::time_point Deadline(std::chrono::milliseconds limit) {
    const auto own = Clock::now() + limit;
    const auto& shared = Current();
    return shared && *shared < own ? *shared : own;
  }

  // Runs fn on a task of its own and waits for it until deadline. True when fn returned in time;
  // otherwise the task is left to finish by itself (fn must own what it uses).
  static bool RunWithin(Clock::time_point deadline, std::function<void()> fn) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto d = std::make_shared<Done>();
    std::thread t([d, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(d->mu);
      d->done = true;
      d->cv.notify_all();
    });
    std::unique_lock lk(d->mu);
    const bool in_time = d->cv.wait_until(lk, deadline, [&] { return d->done; });
    lk.unlock();
    if (in_time) {
      t.join();
    } else {
      t.detach();
    }
    return in_time;
  }

 private:
  static std::optional<Clock::time_point>& Current() {
    thread_local std::optional<Clock::time_point> deadline;
    return deadline;
  }
};

}  // namespace base
