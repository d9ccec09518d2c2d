#pragma once
// AsyncCache: the queue and worker threads behind rulk_get_async, rulk_put_async and
// rulk_delete_async. Entry points put call records (already GET, PUT or DELETE) at the end of
// one bounded queue; `count` workers take them from the front, run each through the handler
// (the dispatcher's `handle`) and pass the outcome to the caller's callback on the worker
// thread. Workers poll: an idle sleep shared by all grows by 10 ms per empty look up to 510 ms
// and drops to 0 as soon as any worker finds a request; it runs on the injected clock.
//
// Every request is held to its time-out from the moment it was queued: the receive time-out,
// or the call's own budget when shorter. One that waited that long is answered 30114 without
// being sent; one that waited less is sent with the time it has left as its budget. A request
// whose time-out passes while it waits is answered then by the cache's sweeper thread, not when
// a worker comes to it: a queue that grows behind a stalling gateway (or behind slow writes)
// still answers every request within its time-out. The sweeper runs while the workers do;
// callbacks run on it as on a worker.
//
// Thread-safe. put() never blocks. start() and stop() are called by rulk_initialize and
// rulk_uninitialize only (never at the same time); stop() joins every worker, so it must not
// run on a worker (OnWorkerThread() tells). Requests waiting at a stop, and requests put while
// no worker runs, stay queued for the next start.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/repeat_limit.h"
#include "rulk/src/hcall.h"

namespace halcor::rulk {

class AsyncCache {
 public:
  using Handler = std::function<int(HCall&)>;
  // The receive time-out in ms that a queued request must be served within (none: no bound).
  using TimeoutFn = std::function<int()>;
  static constexpr std::size_t kLimit = 10240;

  // The real clock; the handler is the process's dispatcher and the time-out its receive
  // time-out.
  AsyncCache();
  AsyncCache(base::Clock& clock, Handler handler, std::size_t limit = kLimit,
             TimeoutFn read_timeout = {});
  ~AsyncCache();
  AsyncCache(const AsyncCache&) = delete;
  AsyncCache& operator=(const AsyncCache&) = delete;

  // 0, or 30134 when the queue is full or workers run with a count of 0 or less.
  int put(std::shared_ptr<HCall> call);
  // No-op (true) while running. A set that cannot start whole (a thread the system refuses) is
  // stopped again and false returned: nothing is left running.
  bool start(int count);
  void stop();  // no-op while stopped; joins every worker

  // True on a worker thread of any AsyncCache (where a callback runs).
  static bool OnWorkerThread();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Waiting;
  using Queue = std::list<Waiting>;
  using Deadlines = std::multimap<TimePoint, Queue::iterator>;
  struct Waiting {
    std::shared_ptr<HCall> call;
    int timeout_ms = 0;       // 0: no time-out
    Deadlines::iterator due;  // its entry in deadlines_ (with a time-out)
  };

  void svc(std::stop_token st);
  // The sweeper: answers every waiting request whose time-out has passed.
  void sweep(std::stop_token st);
  // Takes the request out of the queue (under mu_).
  std::shared_ptr<HCall> TakeLocked(Queue::iterator it, int* timeout_ms);
  // Runs one request of time-out timeout_ms (0: none); expired: the sweeper found it past
  // its time-out.
  void run(HCall& call, int timeout_ms, bool expired);
  // Past its time-out (or expired): true, logged by `who`. Else its budget is capped to the
  // time left.
  bool Expired(HCall& call, int timeout_ms, bool expired, const char* who);
  void async_get(HCall& call, int timeout_ms, bool expired);
  void async_put(HCall& call, int timeout_ms, bool expired);
  void async_del(HCall& call, int timeout_ms, bool expired);
  // The callback of a write or a delete with its status (no_callback: the line without one).
  static void Answer(HCall& call, int status, const char* no_callback);

  base::Clock& clock_;  // not owned; outlives the cache
  Handler handler_;
  const std::size_t limit_;
  TimeoutFn read_timeout_;
  std::atomic<int> idle_sleep_{0};  // ms; shared by all workers without the lock

  mutable std::mutex mu_;
  std::condition_variable_any put_cv_;    // a request was put (with mu_)
  std::condition_variable_any sweep_cv_;  // an earlier time-out was put (with mu_)
  Queue queue_;                           // guarded by mu_; oldest at the front
  Deadlines deadlines_;                   // guarded by mu_; the waiting ones with a time-out
  bool stopped_ = true;                   // guarded by mu_
  int count_ = 0;                         // guarded by mu_; the last start's count

  base::RepeatLimit expired_log_;      // the lines of reads answered past their time-out
  mutable std::mutex lifecycle_mu_;    // serialises start and stop
  std::vector<std::jthread> workers_;  // guarded by lifecycle_mu_
  std::jthread sweeper_;               // guarded by lifecycle_mu_
};

}  // namespace halcor::rulk
