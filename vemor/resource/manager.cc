/*
 * Runs resource fetches in the background for request tasks. GetAsync turns an input into tags and
 * queues one record per tag; fetch tasks take the records, query the cache with the time left and
 * push each result into the queue the caller was given. Records that do not fit wait in a backlog,
 * which a flush task feeds back. UpdateAsync queues tags for a separate task that refreshes cached
 * entries and returns nothing to the caller. Start must succeed before either call has any effect.
 */
#include "vemor/resource/manager.h"

#include "brask/utils/logger.h"
#include "vemor/conf/conf.h"
#include "vemor/instance/worker_span.h"

namespace vemor::resource {

Manager& Mngr() {
  static Manager* m = new Manager();  // lives to process end: request tasks may still call in
  return *m;
}

Manager::Options Manager::OptionsFromSettings() {
  const conf::Settings& s = conf::Get();
  Options o;
  o.able = s.ResourceAble;
  o.channel = s.ResChannel;
  o.tags = TagOptionsFromSettings();
  return o;
}

frame::Error Manager::Start(const Options& options, std::shared_ptr<brask::utils::Logger> log) {
  options_ = options;
  if (!options_.able) return {};
  // Channel 2 selects target 1, the rulk backend; any other value selects target 0, the pst
  // backend.
  defaultL2_ = options_.channel == 2 ? 1 : 0;
  std::map<int32_t, CacheL2*> backends = options_.backends;
  // Backends given in the options replace the built-in pair. The cache holds bare pointers, so the
  // built-in ones are owned by members here.
  if (backends.empty()) {
    rulk_ = std::make_unique<RulkBackend>();
    pst_ = std::make_unique<PstBackend>([] { return conf::Get().ResAtsHost; });
    backends = {{1, rulk_.get()}, {0, pst_.get()}};
  }
  cache_ = std::make_unique<Cache>(backends, options_.limits);
  if (frame::Error e = cache_->start()) {
    cache_.reset();
    return e;
  }
  disp_ = std::make_unique<base::Chan<Meta>>(options_.queue);
  log_ = std::move(log);
  // Set once cache and queue exist, because it opens GetAsync and UpdateAsync, and before the
  // threads start, because flush and update leave their loops when it is false.
  state_.store(true);
  for (int i = 0; i < options_.fetch_tasks; ++i) wt_.emplace_back([this] { exec(); });
  bakwt_.emplace_back([this](std::stop_token st) { flush(st); });
  bakwt_.emplace_back([this](std::stop_token st) { update(st); });
  return {};
}

void Manager::Stop() {
  // The exchange lets just one caller run the shutdown; a repeated Stop, or one without a
  // successful Start, returns here.
  if (!options_.able || !state_.exchange(false)) return;
  {
    // Taking the mutex after the state change means a waiter either sees the new state or is
    // already asleep and gets the notify.
    std::lock_guard lk(cond_mu_);
    cond_.notify_all();
  }
  {
    std::lock_guard lk(update_mu_);
    update_cond_.notify_all();
  }
  for (auto& t : bakwt_) t.request_stop();  // a flush waiting for room in disp gives up
  bakwt_.clear();                           // joins
  // Closed only after the flush task has been joined, as that task pushes into it. The cache is
  // stopped last because the fetch and update tasks use it.
  disp_->Close();
  wt_.clear();  // the fetch tasks finish what is queued, then end
  cache_->stop();
}

std::pair<RespQueuePtr, int> Manager::GetAsync(const StrMap* input, const StrMap& param,
                                               const std::string& fd, int tv_ms,
                                               instance::SpanPtr span) {
  if (input == nullptr || !options_.able || !state_.load()) return {nullptr, 0};
  const auto start = std::chrono::steady_clock::now();
  TagResult r = tagParse(*input, param, options_.tags, log(), span.get());
  spanPersonalTag(span.get(), r.tags, start, r.code, r.err);
  if (r.tags.empty()) return {nullptr, 0};
  const int n = static_cast<int>(r.tags.size());
  // One slot and one count per tag. The queue is shared with every record, so it stays alive for
  // the fetch tasks even if the caller drops it.
  auto queue = std::make_shared<RespQueue>(static_cast<std::size_t>(n));
  auto counting = std::make_shared<std::atomic<int>>(n);
  for (const auto& tag : r.tags) {
    Meta m{fd,    tag->tags,  queue, counting, std::chrono::steady_clock::now(),
           tv_ms, defaultL2_, span};
    // A full queue does not hold up the request: the record goes to the backlog and the flush task
    // is woken.
    if (!disp_->TryPush(m)) {
      std::lock_guard lk(cond_mu_);
      backup_.push_back(std::move(m));
      cond_.notify_all();
    }
  }
  return {queue, n};
}

void Manager::exec() {
  while (std::optional<Meta> m = disp_->Pop()) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - m->track).count() / 1000000;
    // Time spent queued, backlog included, counts against the caller's limit: 500 ms with 120
    // already gone leaves 380 for the query. At 0 or less the cache is not asked and the result is
    // a timeout error.
    const int64_t spare = m->waitTime - elapsed;
    instance::Resp res;
    if (spare > 0) {
      res = cache_->query(m->tg, m->tags, static_cast<int>(spare));
      if (res.Err && log()) {
        log()->Errorw("resource manager query cache fail", "fd", m->fd, "tags",
                      instance::MapText(m->tags), "err", res.Err.ToString());
      }
      spanPersonalDown(m->span.get(), res.Key, elapsed, instance::ElapsedMs(m->track), res.Err);
    } else {
      spanPersonalBlock(m->span.get(), m->tg, m->tags, elapsed);
      if (log()) {
        log()->Errorw("resource manager task overstock and timeout", "fd", m->fd, "tags",
                      instance::MapText(m->tags), "spare", spare);
      }
      res.Err = frame::ErrorAsyncResTimeout;
    }
    m->callback->TryPush(std::move(res));  // one slot per result: never full
    // fetch_sub returns the old count, so the last of three results sees 1 - 1 = 0 and closes the
    // queue. Decrementing after the push ensures that every result is in before the close.
    if (m->counting->fetch_sub(1) - 1 <= 0) m->callback->Close();
  }
}

void Manager::flush(std::stop_token st) {
  while (state_.load()) {
    Meta m;
    {
      std::unique_lock lk(cond_mu_);
      cond_.wait(lk, st, [&] { return !backup_.empty() || !state_.load(); });
      if (!state_.load() || st.stop_requested()) return;
      m = std::move(backup_.front());
      backup_.pop_front();
    }
    // Runs without cond_mu_, so GetAsync can add to the backlog while this waits for room. There
    // is no deadline; a stop request ends the wait.
    if (!disp_->PushUntil(std::move(m), base::Clock::Real(), base::Clock::time_point::max(), st)) {
      return;  // stopped or closed: the record is dropped with the backlog
    }
  }
}

void Manager::UpdateAsync(const StrMap* input, const StrMap& params, TraceSpan* span) {
  if (input == nullptr || !options_.able || !state_.load()) return;
  const auto start = std::chrono::steady_clock::now();
  TagResult r = tagParse(*input, params, options_.tags, log(), span);
  spanPersonalTag(span, r.tags, start, r.code, r.err);
  if (r.tags.empty()) return;
  std::lock_guard lk(update_mu_);
  // Tags are copied, as the parse result ends with this call. Parsing is done before the lock is
  // taken, which keeps the update task's wait short.
  for (const auto& t : r.tags) updateRes_.push_back(*t);
  update_cond_.notify_all();
}

void Manager::update(std::stop_token st) {
  while (state_.load()) {
    ResTag tag;
    {
      std::unique_lock lk(update_mu_);
      update_cond_.wait(lk, st, [&] { return !updateRes_.empty() || !state_.load(); });
      if (!state_.load() || st.stop_requested()) return;
      tag = std::move(updateRes_.front());
      updateRes_.pop_front();
    }
    // Refreshes run one at a time, outside the lock, with 500 ms passed as the fetch's wait. A
    // failure is only logged and the tag is not queued again.
    if (cache_->updatePassive(tag.tg, tag.tags, 500) && log()) {
      log()->Errorw("resource manager update res fail", "tags", instance::MapText(tag.tags));
    }
  }
}

}  // namespace vemor::resource
