/*
 * Queues calls and runs them on worker threads, answering through each call's callback. put()
 * files a call in arrival order and, if it has a time-out, also by deadline; workers take the
 * oldest call, while a sweeper thread takes those whose deadline has come. TakeLocked removes a
 * call from both orders under mu_, so only one thread gets it. lifecycle_mu_ serialises start()
 * and stop() and is taken before mu_. Handlers and callbacks run without either lock.
 */
#include "rulk/src/async_cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "rulk/src/hbase_thrift.h"
#include "rulk/src/log.h"
#include "rulk/src/singleton.h"

namespace halcor::rulk {
namespace {
// Set by each worker and by the sweeper on entry; it needs no reset, as the thread ends with that
// function.
thread_local bool t_on_worker = false;
std::atomic<int> g_fail_nth{0};  // the thread of the next start that fails (0: none)
}  // namespace

void TEST_FailAsyncWorkerStart(int nth) { g_fail_nth.store(nth); }

AsyncCache::AsyncCache()
    : AsyncCache(
          base::Clock::Real(),
          [](HCall& call) { return Singleton<HbaseThrift>::instance().handle(call); }, kLimit,
          [] { return Singleton<HbaseThrift>::instance().recv_timeout(); }) {}

AsyncCache::AsyncCache(base::Clock& clock, Handler handler, std::size_t limit,
                       TimeoutFn read_timeout)
    : clock_(clock),
      handler_(std::move(handler)),
      limit_(limit),
      read_timeout_(std::move(read_timeout)) {}

AsyncCache::~AsyncCache() { stop(); }

bool AsyncCache::OnWorkerThread() { return t_on_worker; }

// Returns 0 once the call is queued, or RULK_QUEUE_FULL, in which case its callback is not run.
int AsyncCache::put(std::shared_ptr<HCall> call) {
  int timeout = 0;
  if (read_timeout_) {
    // At least 1, because 0 stands for no time-out. The call's own budget can only shorten it: a
    // read time-out of 3000 with a budget of 200 gives 200.
    timeout = std::max(read_timeout_(), 1);
    if (const auto budget = call->budget_ms()) timeout = std::min(timeout, *budget);
  }
  std::lock_guard lk(mu_);
  // Only a started cache is refused for lack of workers; while stopped, calls are still queued up
  // to the limit.
  if (!stopped_ && count_ <= 0) {
    RULK_WAN("AsyncCache::put | no async workers run (count %d), ret = %d.", count_,
             RULK_QUEUE_FULL);
    return RULK_QUEUE_FULL;
  }
  if (queue_.size() >= limit_) return RULK_QUEUE_FULL;
  const TimePoint now = clock_.Now();
  call->set_queued_at(now);
  // Inserted before its deadline is known, since the deadline entry has to hold the queue
  // iterator. Until then, and for calls without a time-out, deadlines_.end() marks that there is
  // none.
  const auto it = queue_.insert(queue_.end(), Waiting{std::move(call), timeout, deadlines_.end()});
  if (timeout > 0) {
    const TimePoint due = now + std::chrono::milliseconds(timeout);
    // Worked out before the entry goes in. The sweeper needs waking only if it would otherwise
    // sleep too long: while it waits for 5000, a deadline of 3000 wakes it and one of 7000 does
    // not.
    const bool earliest = deadlines_.empty() || due < deadlines_.begin()->first;
    it->due = deadlines_.emplace(due, it);
    if (earliest) sweep_cv_.notify_one();
  }
  put_cv_.notify_one();
  return 0;
}

std::shared_ptr<HCall> AsyncCache::TakeLocked(Queue::iterator it, int* timeout_ms) {
  // The caller holds mu_. The deadline has to go first, because its iterator is stored in the
  // queue entry erased below.
  if (it->due != deadlines_.end()) deadlines_.erase(it->due);
  std::shared_ptr<HCall> call = std::move(it->call);
  *timeout_ms = it->timeout_ms;
  queue_.erase(it);
  return call;
}

// Returns true without changing anything when already running, whatever the count. stopped_ is
// cleared only after every thread has started, so a failed start leaves the cache stopped and can
// be tried again.
bool AsyncCache::start(int count) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lk(mu_);
    if (!stopped_) return true;
    count_ = count;
  }
  // Taken and cleared in one step, so a requested failure affects one start only.
  const int fail = g_fail_nth.exchange(0);
  try {
    for (int i = 0; i < count; ++i) {
      if (i + 1 == fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      workers_.emplace_back([this](std::stop_token st) { svc(st); });
    }
    sweeper_ = std::jthread([this](std::stop_token st) { sweep(st); });
  } catch (const std::exception& e) {
    RULK_ERR("AsyncCache::start | start async workers failed after %zu of %d: %s", workers_.size(),
             count, e.what());
    // All are asked to stop before the first join, so they wind down together. The sweeper is
    // started last and is not running on this path.
    for (auto& w : workers_) w.request_stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
    return false;
  }
  RULK_CRT("AsyncCache::start | start async workers success, count %d.", count);
  std::lock_guard lk(mu_);
  stopped_ = false;
  return true;
}

// Must not be called from a worker or the sweeper, which would then join itself.
void AsyncCache::stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  // mu_ is released by now: the threads need it to leave their waits, and joining while holding it
  // would never end.
  for (auto& w : workers_) w.request_stop();
  sweeper_.request_stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
  if (sweeper_.joinable()) sweeper_.join();
  std::lock_guard lk(mu_);
  stopped_ = true;
}

void AsyncCache::svc(std::stop_token st) {
  t_on_worker = true;
  while (!st.stop_requested()) {
    // The idle wait is shared by all workers. Each empty round adds 10 ms until it reaches 510,
    // and a call found sets it back to 0, so a busy queue is read without waiting. A put ends the
    // wait early.
    const int sleep = idle_sleep_.load();
    std::shared_ptr<HCall> call;
    int timeout = 0;
    {
      std::unique_lock lk(mu_);
      if (sleep > 0) {
        clock_.WaitUntil(put_cv_, lk, clock_.Now() + std::chrono::milliseconds(sleep), st,
                         [&] { return !queue_.empty(); });
        // A worker woken by a stop request leaves without taking another call.
        if (st.stop_requested()) break;
      }
      if (!queue_.empty()) call = TakeLocked(queue_.begin(), &timeout);
    }
    if (call) {
      idle_sleep_.store(0);
      run(*call, timeout, false);
    } else if (sleep <= 500) {
      idle_sleep_.store(sleep + 10);
    }
  }
}

void AsyncCache::sweep(std::stop_token st) {
  t_on_worker = true;  // its callbacks are the workers' own
  std::vector<std::pair<std::shared_ptr<HCall>, int>> expired;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      const TimePoint now = clock_.Now();
      // Deadlines are sorted by time, so the first one still ahead ends the search.
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        int timeout = 0;
        auto call = TakeLocked(deadlines_.begin()->second, &timeout);
        expired.emplace_back(std::move(call), timeout);
      }
      if (expired.empty()) {
        // Until the earliest time-out, or until an earlier one is put.
        const TimePoint first = deadlines_.empty() ? TimePoint::max() : deadlines_.begin()->first;
        // Compares with the deadline this wait was started for. If a worker takes that call
        // meanwhile, the wait runs to the old time and the loop then works out a new one.
        auto earlier = [&] { return !deadlines_.empty() && deadlines_.begin()->first < first; };
        if (first == TimePoint::max()) {
          sweep_cv_.wait(lk, st, earlier);  // nothing to wait for on the clock
        } else {
          clock_.WaitUntil(sweep_cv_, lk, first, st, earlier);
        }
        continue;
      }
    }
    // Run after mu_ is released, because a callback may call put(), which locks it.
    for (auto& [call, timeout] : expired) run(*call, timeout, true);
    expired.clear();
  }
}

void AsyncCache::run(HCall& call, int timeout_ms, bool expired) {
  switch (call.type()) {
    case GET:
      async_get(call, timeout_ms, expired);
      break;
    case PUT:
      async_put(call, timeout_ms, expired);
      break;
    case DELETE:
      async_del(call, timeout_ms, expired);
      break;
    default:
      break;
  }
}

bool AsyncCache::Expired(HCall& call, int timeout_ms, bool expired, const char* who) {
  if (timeout_ms <= 0) return false;
  // Rounded up: the time left never reaches past the deadline.
  const auto waited = std::chrono::ceil<std::chrono::milliseconds>(clock_.Now() - call.queued_at());
  // A worker can reach an overdue call before the sweeper does, so the time is checked here too.
  // With a time-out of 100 and 40.2 ms waited, 41 is counted and the handler gets a budget of 59.
  if (!expired && waited.count() < timeout_ms) {
    call.limit_budget(timeout_ms - static_cast<int>(waited.count()));
    return false;
  }
  // A stalled gateway expires requests by the thousand: one line, then a count every 10 s.
  const std::int64_t left = expired_log_.Admit("expired", clock_.Now());
  // A negative result only keeps the line out of the log; the call still counts as expired.
  if (left >= 0) {
    const std::string more =
        left > 0 ? " (" + std::to_string(left) + " more like it not logged)" : std::string();
    RULK_WAN("%s | waited %lld ms in the queue, past its time-out of %d ms, ret = %d.%s", who,
             static_cast<long long>(waited.count()), timeout_ms, RULK_TIMED_OUT, more.c_str());
  }
  return true;
}

void AsyncCache::async_get(HCall& call, int timeout_ms, bool expired) {
  RULK_TRACE("AsyncCache::async_get");
  int status;
  if (Expired(call, timeout_ms, expired, "AsyncCache::async_get")) {
    status = RULK_TIMED_OUT;
  } else {
    RULK_PERF("async_get");
    status = handler_(call);
  }
  auto cb = reinterpret_cast<rulk_get_async_callback>(call.callback());
  if (cb == nullptr) {
    RULK_WAN("AsyncCache::async_get | callback is NULL.");
    return;
  }
  // A local copy: the pointer handed to the callback is valid only until it returns.
  const HbaseKeys keys = call.keys();
  const char* data = nullptr;
  int len = 0;
  if (status == 0) {
    // An empty value is passed as "" with length 0, which tells it apart from a failure, where the
    // data pointer is null.
    data = call.length() > 0 ? call.data() : "";
    len = call.length();
  }
  cb(&keys, call.params_text().c_str(), data, len, status, 0);
}

void AsyncCache::async_put(HCall& call, int timeout_ms, bool expired) {
  RULK_TRACE("AsyncCache::async_put");
  int status;
  if (Expired(call, timeout_ms, expired, "AsyncCache::async_put")) {
    status = RULK_TIMED_OUT;
  } else {
    RULK_PERF("hbase_put");
    status = handler_(call);
  }
  Answer(call, status, "AsyncCache::async_put | callback is NULL.");
}

void AsyncCache::async_del(HCall& call, int timeout_ms, bool expired) {
  RULK_TRACE("AsyncCache::async_del");
  int status;
  if (Expired(call, timeout_ms, expired, "AsyncCache::async_del")) {
    status = RULK_TIMED_OUT;
  } else {
    RULK_PERF("async_del");
    status = handler_(call);
  }
  Answer(call, status, "AsyncCache::async_del | callback is NULL.");
}

// Used for put and delete, whose callbacks take no data. Without a callback the status is dropped
// with a warning, after the handler has already done its work.
void AsyncCache::Answer(HCall& call, int status, const char* no_callback) {
  auto cb = reinterpret_cast<rulk_async_callback>(call.callback());
  if (cb == nullptr) {
    RULK_WAN("%s", no_callback);
    return;
  }
  const HbaseKeys keys = call.keys();
  cb(&keys, call.params_text().c_str(), status, 0);
}

}  // namespace halcor::rulk
