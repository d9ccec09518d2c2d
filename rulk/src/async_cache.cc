#include "rulk/src/async_cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "rulk/src/hbase_thrift.h"
#include "rulk/src/log.h"
#include "rulk/src/singleton.h"

namespace halcor::rulk {
namespace {
thread_local bool t_on_worker = false;
}  // namespace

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

int AsyncCache::put(std::shared_ptr<HCall> call) {
  std::lock_guard lk(mu_);
  if (!stopped_ && count_ <= 0) {
    RULK_WAN("AsyncCache::put | no async workers run (count %d), ret = %d.", count_,
             RULK_QUEUE_FULL);
    return RULK_QUEUE_FULL;
  }
  if (queue_.size() >= limit_) return RULK_QUEUE_FULL;
  call->set_queued_at(clock_.Now());
  queue_.push_back(std::move(call));
  put_cv_.notify_one();
  return 0;
}

bool AsyncCache::start(int count) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lk(mu_);
    if (!stopped_) return true;
    count_ = count;
  }
  const int fail = fail_nth_.exchange(0);
  try {
    for (int i = 0; i < count; ++i) {
      if (i + 1 == fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      workers_.emplace_back([this](std::stop_token st) { svc(st); });
    }
  } catch (const std::exception& e) {
    RULK_ERR("AsyncCache::start | start async workers failed after %zu of %d: %s", workers_.size(),
             count, e.what());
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

void AsyncCache::stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  for (auto& w : workers_) w.request_stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
  std::lock_guard lk(mu_);
  stopped_ = true;
}

std::size_t AsyncCache::workers() const {
  std::lock_guard life(lifecycle_mu_);
  return workers_.size();
}

bool AsyncCache::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::size_t AsyncCache::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void AsyncCache::svc(std::stop_token st) {
  t_on_worker = true;
  while (!st.stop_requested()) {
    const int sleep = idle_sleep_.load();
    std::shared_ptr<HCall> call;
    {
      std::unique_lock lk(mu_);
      if (sleep > 0) {
        clock_.WaitUntil(put_cv_, lk, clock_.Now() + std::chrono::milliseconds(sleep), st,
                         [&] { return !queue_.empty(); });
        if (st.stop_requested()) break;
      }
      if (!queue_.empty()) {
        call = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (call) {
      idle_sleep_.store(0);
      run(*call);
    } else if (sleep <= 500) {
      idle_sleep_.store(sleep + 10);
    }
  }
}

void AsyncCache::run(HCall& call) {
  switch (call.type()) {
    case GET:
      async_get(call);
      break;
    case PUT:
      async_put(call);
      break;
    case DELETE:
      async_del(call);
      break;
    default:
      break;
  }
}

bool AsyncCache::expired(HCall& call) {
  if (!read_timeout_) return false;
  int timeout = std::max(read_timeout_(), 1);
  if (const auto budget = call.budget_ms()) timeout = std::min(timeout, *budget);
  // Rounded up: the time left never reaches past the deadline.
  const auto waited = std::chrono::ceil<std::chrono::milliseconds>(clock_.Now() - call.queued_at());
  if (waited.count() < timeout) {
    call.limit_budget(timeout - static_cast<int>(waited.count()));
    return false;
  }
  // A stalled gateway expires reads by the thousand: one line, then a count every 10 s.
  const std::int64_t left = expired_log_.Admit("expired", clock_.Now());
  if (left >= 0) {
    const std::string more =
        left > 0 ? " (" + std::to_string(left) + " more like it not logged)" : std::string();
    RULK_WAN(
        "AsyncCache::async_get | waited %lld ms in the queue, past its time-out of %d ms, "
        "ret = %d.%s",
        static_cast<long long>(waited.count()), timeout, RULK_TIMED_OUT, more.c_str());
  }
  return true;
}

void AsyncCache::async_get(HCall& call) {
  RULK_TRACE("AsyncCache::async_get");
  int status;
  if (expired(call)) {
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
  const HbaseKeys keys = call.keys();
  const char* data = nullptr;
  int len = 0;
  if (status == 0) {
    data = call.length() > 0 ? call.data() : "";
    len = call.length();
  }
  cb(&keys, call.params_text().c_str(), data, len, status, 0);
}

void AsyncCache::async_put(HCall& call) {
  RULK_TRACE("AsyncCache::async_put");
  int status;
  {
    RULK_PERF("hbase_put");
    status = handler_(call);
  }
  auto cb = reinterpret_cast<rulk_async_callback>(call.callback());
  if (cb == nullptr) {
    RULK_WAN("AsyncCache::async_put | callback is NULL.");
    return;
  }
  const HbaseKeys keys = call.keys();
  cb(&keys, call.params_text().c_str(), status, 0);
}

void AsyncCache::async_del(HCall& call) {
  RULK_TRACE("AsyncCache::async_del");
  int status;
  {
    RULK_PERF("async_del");
    status = handler_(call);
  }
  auto cb = reinterpret_cast<rulk_async_callback>(call.callback());
  if (cb == nullptr) {
    RULK_WAN("AsyncCache::async_del | callback is NULL.");
    return;
  }
  const HbaseKeys keys = call.keys();
  cb(&keys, call.params_text().c_str(), status, 0);
}

}  // namespace halcor::rulk
