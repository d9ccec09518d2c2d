#include "brask/client/conn_pool.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "brask/client/errors.h"

namespace brask::client {

ConOpt WithLBTimeOut(int64_t ms) {
  return [ms](conOption& o) { o.lbtimeout = ms; };
}
ConOpt WithLBRetry(int64_t n) {
  return [n](conOption& o) { o.lbretry = n < 1 ? 1 : n; };
}
ConOpt WithConTimeOut(int64_t ms) {
  return [ms](conOption& o) { o.timeout = ms; };
}
ConOpt WithReadBufSize(int64_t b) {
  return [b](conOption& o) { o.rbuf = b; };
}
ConOpt WithWriteBufSize(int64_t b) {
  return [b](conOption& o) { o.wbuf = b; };
}
ConOpt WithConMaxMsg(int64_t b) {
  return [b](conOption& o) { o.maxmsgsize = b; };
}
ConOpt WithConMax(int64_t n) {
  return [n](conOption& o) { o.max = n; };
}
ConOpt WithConLifeCycle(int64_t ms) {
  return [ms](conOption& o) { o.lc = ms; };
}
ConOpt WithConFindManger(std::shared_ptr<utils::FindManger> fm) {
  return [fm = std::move(fm)](conOption& o) { o.fm = fm; };
}
ConOpt WithKeepaliveTime(std::chrono::nanoseconds d) {
  return [d](conOption& o) { o.keepaliveTime = d; };
}
ConOpt WithKeepaliveTimeout(std::chrono::nanoseconds d) {
  return [d](conOption& o) { o.keepaliveTimeout = d; };
}
ConOpt WithWindowMeta(int64_t time_per_slice, int64_t win_size) {
  return [=](conOption& o) {
    o.timePerSlice = time_per_slice;
    o.winSize = win_size;
  };
}
ConOpt WithProbabilityMatrix(std::vector<int64_t> w) {
  return [w = std::move(w)](conOption& o) { o.probabilityMatrix = w; };
}
ConOpt WithThreshold(int64_t t) {
  return [t](conOption& o) { o.threshold = t; };
}
ConOpt WithPingInterval(std::chrono::nanoseconds d) {
  return [d](conOption& o) { o.pingInterval = d; };
}
ConOpt WithClient(Client* c) {
  return [c](conOption& o) { o.client = c; };
}
ConOpt WithConMaxAddrs(int64_t n) {
  return [n](conOption& o) { o.maxAddrs = n; };
}

namespace {

const base::Status& DialTimedOut() {
  static const base::Status* s = new base::Status("context deadline exceeded");
  return *s;
}

const base::Status& DialRefused() {
  static const base::Status* s =
      new base::Status("connection error: the address refused the connection or has no route");
  return *s;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<grpc::Channel> NewChannel(const std::string& addr, const conOption& o) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a TCP connection of its own
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, addr);
  args.SetMaxReceiveMessageSize(o.maxmsgsize > INT32_MAX ? INT32_MAX
                                                         : static_cast<int>(o.maxmsgsize));
  if (o.rbuf > 0)
    args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE,
                static_cast<int>(std::min<int64_t>(o.rbuf, INT32_MAX)));
  if (o.wbuf > 0)
    args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE,
                static_cast<int>(std::min<int64_t>(o.wbuf, INT32_MAX)));
  if (o.keepaliveTime.count() != 0) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
                static_cast<int>(duration_cast<milliseconds>(o.keepaliveTime).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(duration_cast<milliseconds>(o.keepaliveTimeout).count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

namespace {

// Dials one connection, blocking until it is up, the dial time-out (or the caller's deadline,
// when sooner) passes or st is stopped. A connect that fails (refused, no route: the channel
// turns TransientFailure) ends the dial at once; one that hangs keeps the time-out.
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& addr, const conOption& o,
                                                  std::stop_token st,
                                                  connPool::Deadline until = std::nullopt) {
  auto ch = NewChannel(addr, o);
  auto deadline =
      std::chrono::system_clock::now() + std::chrono::milliseconds(std::max<int64_t>(o.timeout, 0));
  if (until) {
    const auto left = *until - std::chrono::steady_clock::now();
    deadline = std::min(deadline,
                        std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  for (grpc_connectivity_state state = ch->GetState(true);; state = ch->GetState(true)) {
    if (state == GRPC_CHANNEL_READY) return ch;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return DialRefused();
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline || st.stop_requested()) return DialTimedOut();
    // Woken by the next change of state; short steps, so that a stopping pool does not wait out
    // a whole dial time-out.
    ch->WaitForStateChange(state, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

}  // namespace

// The ring of one address. Its lock guards the ring, the cursor and the fill bookkeeping.
class connPoolMeta {
 public:
  connPoolMeta(std::string addr, std::string id, int64_t max, bool transient,
               std::shared_ptr<std::atomic<int64_t>> held)
      : addr_(std::move(addr)),
        id_(std::move(id)),
        max_(max),
        transient_(transient),
        held_(std::move(held)) {}

  base::Result<std::shared_ptr<grpc::Channel>> alloc(connPool& pool, connPool::Deadline deadline) {
    if (max_ < 1) return NOUSECONN();
    std::unique_lock lk(mu_);
    if (closed_) return NOUSECONN();
    if (auto c = ChooseLocked(); c.ok()) return c;
    if (static_cast<int64_t>(ring_.size()) >= max_) return ChooseLocked();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return DialTimedOut();
    if (!filling_) {  // at most one fill task per address
      filling_ = true;
      ++fills_started_;
      lk.unlock();
      pool.StartFill(self_.lock(), deadline);
      lk.lock();
    }
    const uint64_t gen = fills_started_;
    for (;;) {
      if (auto c = ChooseLocked(); c.ok()) return c;
      if (fills_ended_ >= gen) {
        if (ring_.empty() && !fill_err_.ok()) return fill_err_;
        return ChooseLocked();
      }
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) return DialTimedOut();  // the fill goes on without us
      // Woken by every new connection and by the fill's end; the bound re-reads the states.
      auto step = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
      if (deadline) step = std::min(step, *deadline - now);
      cv_.wait_for(lk, step);
    }
  }

  // The fill task: dials while the ring is not full and each dial succeeds. The first dial keeps
  // to the deadline of the call that started the fill.
  void Fill(const conOption& o, std::stop_token st, connPool::Deadline first,
            std::atomic<int64_t>& dials) {
    base::Status err;
    for (bool is_first = true;; is_first = false) {
      {
        std::lock_guard lk(mu_);
        if (closed_ || static_cast<int64_t>(ring_.size()) >= max_) break;
      }
      dials.fetch_add(1, std::memory_order_relaxed);
      auto ch = Dial(addr_, o, st, is_first ? first : std::nullopt);
      if (!ch.ok()) {
        err = ch.status();
        break;
      }
      std::lock_guard lk(mu_);
      if (closed_) break;  // dropped from the pool meanwhile: the new connection goes with ch
      if (static_cast<int64_t>(ring_.size()) >= max_) {
        err = base::Status("can't insert conn to cm");
        break;
      }
      held_->fetch_add(1);
      // Into an empty ring the connection is head and cursor; else it goes right after the head.
      if (ring_.empty()) {
        ring_.push_back(*ch);
        cur_ = 0;
      } else {
        ring_.insert(ring_.begin() + 1, *ch);
        if (cur_ >= 1) ++cur_;
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    fill_err_ = err;
    ++fills_ended_;
    filling_ = false;
    cv_.notify_all();
  }

  void CloseAll() {
    std::vector<std::shared_ptr<grpc::Channel>> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(ring_);
      held_->fetch_sub(static_cast<int64_t>(gone.size()));
      cur_ = 0;
      closed_ = true;  // a fill still running inserts nothing more
      cv_.notify_all();
    }
    // Dropping the last reference closes a channel; callers holding one see it fail.
  }

  int64_t Size() {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(ring_.size());
  }
  // No connection and no fill running: nothing here is worth keeping.
  bool Empty() {
    std::lock_guard lk(mu_);
    return ring_.empty() && !filling_;
  }
  const std::string& addr() const { return addr_; }
  const std::string& id() const { return id_; }
  int64_t max() const { return max_; }
  bool transient() const { return transient_.load(); }
  void KeepLonger() { transient_.store(false); }
  void Touch() { used_.store(NowNanos(), std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }

  std::weak_ptr<connPoolMeta> self_;

 private:
  // The ring's own choice: up to max steps from the cursor; Idle or Ready is taken, Connecting
  // passed over, TransientFailure and Shutdown dropped. A last look at a Connecting connection
  // gives it; else "No useful connetion!".
  base::Result<std::shared_ptr<grpc::Channel>> ChooseLocked() {
    std::shared_ptr<grpc::Channel> last;
    for (int64_t step = 0; step < max_ && !ring_.empty(); ++step) {
      cur_ = (cur_ + 1) % ring_.size();
      auto& ch = ring_[cur_];
      switch (ch->GetState(false)) {
        case GRPC_CHANNEL_IDLE:
        case GRPC_CHANNEL_READY:
          return ch;
        case GRPC_CHANNEL_CONNECTING:
          last = ch;
          continue;
        default:  // TransientFailure, Shutdown: out of the ring
          last = nullptr;
          ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(cur_));
          held_->fetch_sub(1);
          if (ring_.empty()) {
            cur_ = 0;
          } else {
            cur_ = (cur_ + ring_.size() - 1) % ring_.size();  // the next step reaches the successor
          }
      }
    }
    if (last && last->GetState(false) == GRPC_CHANNEL_CONNECTING) return last;
    return NOUSECONN();
  }

  const std::string addr_;
  const std::string id_;
  const int64_t max_;
  std::atomic<bool> transient_;            // named by a remote balancer: dropped soon when idle
  std::atomic<int64_t> used_{NowNanos()};  // steady nanoseconds of the last hand-out
  const std::shared_ptr<std::atomic<int64_t>> held_;  // the pool's count of connections
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<grpc::Channel>> ring_;  // guarded by mu_; ring_[0] is the head
  std::size_t cur_ = 0;                               // guarded by mu_
  bool filling_ = false;                              // guarded by mu_
  uint64_t fills_started_ = 0, fills_ended_ = 0;      // guarded by mu_
  base::Status fill_err_;                             // guarded by mu_; the last fill's error
  bool closed_ = false;                               // guarded by mu_; dropped from the pool
};

static int64_t ConnBound(int64_t max_conns, int64_t wanted_addrs) {
  // A quarter of the descriptor limit for pooled connections, the rest for everything else.
  int64_t by_fds = connPool::kMaxConns;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    by_fds = static_cast<int64_t>(rl.rlim_cur) / 4;
  const int64_t bound =
      wanted_addrs > 0 ? wanted_addrs * std::max<int64_t>(max_conns, 1) : connPool::kMaxConns;
  return std::max<int64_t>(1, std::min(bound, by_fds));
}

connPool::connPool(const std::vector<ConOpt>& opts) {
  for (const auto& f : opts)
    if (f) f(o_);
  bound_ = ConnBound(o_.max, o_.maxAddrs);
}

connPool::~connPool() { Stop(); }

base::Result<std::shared_ptr<grpc::Channel>> connPool::get(const std::string& addr,
                                                           const std::string& id, Deadline deadline,
                                                           bool transient) {
  std::shared_ptr<connPoolMeta> meta;
  {
    std::shared_lock lk(m_);
    auto a = pool_.find(addr);
    if (a != pool_.end()) {
      auto i = a->second.find(id);
      if (i != a->second.end()) meta = i->second;
    }
  }
  if (!meta) meta = Create(addr, id, transient);
  if (!transient && meta->transient()) meta->KeepLonger();  // also wanted by a local balancer
  meta->Touch();
  auto c = meta->alloc(*this, deadline);
  if (!c.ok()) Forget(meta);  // a fill that already ended without a connection
  return c;
}

std::shared_ptr<connPoolMeta> connPool::Create(const std::string& addr, const std::string& id,
                                               bool transient) {
  std::vector<std::shared_ptr<connPoolMeta>> gone;
  std::shared_ptr<connPoolMeta> meta;
  {
    std::unique_lock lk(m_);
    auto a = pool_.find(addr);
    const bool known = a != pool_.end() && a->second.count(id) > 0;
    if (!known) EvictLocked(gone);  // before the new entry: it is not one to push out
    auto& slot = pool_[addr][id];
    if (!slot) {
      // Over the bound (or named by a remote balancer) an address gets one connection: room for
      // a whole rotation rather than full rings for some and handshakes per call for the rest.
      const bool one = transient || planned_ + o_.max > bound_;
      slot = std::make_shared<connPoolMeta>(addr, id, one ? std::min<int64_t>(o_.max, 1) : o_.max,
                                            transient, held_);
      slot->self_ = slot;
      planned_ += slot->max();
    }
    meta = slot;
  }
  for (auto& g : gone) g->CloseAll();  // outside the lock
  return meta;
}

// Remote-named entries idle for kTransientIdle go. Above the bound, entries idle for kIdleOut go,
// least recently used first; an address in use (a live rotation) is not pushed out for a new
// one, except above the hard bound (half as much again), where the least recently used goes.
// Runs as an entry is added, so the scan is paid per new address, not per call.
void connPool::EvictLocked(std::vector<std::shared_ptr<connPoolMeta>>& gone) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const int64_t now = NowNanos();
  const int64_t transient_idle = duration_cast<nanoseconds>(kTransientIdle).count();
  const int64_t idle_out = duration_cast<nanoseconds>(kIdleOut).count();
  std::vector<std::shared_ptr<connPoolMeta>> out, rest;
  for (const auto& [addr, metas] : pool_)
    for (const auto& [id, meta] : metas) {
      if (meta->transient() && now - meta->used() > transient_idle) {
        out.push_back(meta);
      } else {
        rest.push_back(meta);
      }
    }
  int64_t held = planned_;
  for (const auto& m : out) held -= m->max();
  if (held + o_.max > bound_) {
    std::sort(rest.begin(), rest.end(),
              [](const auto& a, const auto& b) { return a->used() < b->used(); });
    const int64_t hard = bound_ + bound_ / 2;
    for (const auto& m : rest) {
      if (held + o_.max <= bound_) break;
      if (now - m->used() < idle_out && held < hard) break;  // the rest are in use
      held -= m->max();
      out.push_back(m);
    }
  }
  for (auto& meta : out) {
    auto a = pool_.find(meta->addr());
    if (a == pool_.end()) continue;
    auto i = a->second.find(meta->id());
    if (i == a->second.end() || i->second != meta) continue;
    a->second.erase(i);
    planned_ -= meta->max();
    if (a->second.empty()) pool_.erase(a);
    gone.push_back(std::move(meta));
  }
}

void connPool::Forget(const std::shared_ptr<connPoolMeta>& meta) {
  if (!meta->Empty()) return;
  std::unique_lock lk(m_);
  auto a = pool_.find(meta->addr());
  if (a == pool_.end()) return;
  auto i = a->second.find(meta->id());
  if (i == a->second.end() || i->second != meta || !meta->Empty()) return;
  a->second.erase(i);
  planned_ -= meta->max();
  if (a->second.empty()) pool_.erase(a);
}

void connPool::StartFill(std::shared_ptr<connPoolMeta> meta, Deadline first) {
  std::lock_guard lk(tasks_mu_);
  if (stopped_) {
    // A stopped pool dials nothing: the fill ends at once, so that its caller is not kept waiting.
    std::stop_source stopped;
    stopped.request_stop();
    meta->Fill(o_, stopped.get_token(), first, dials_);
    return;
  }
  std::erase_if(tasks_, [](const FillTask& t) { return t.done->load(); });  // ended fills
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(FillTask{done, std::jthread([this, meta, first, done](std::stop_token st) {
                              meta->Fill(o_, st, first, dials_);
                              // An address that never connected is not kept (peers may name
                              // any number of them).
                              Forget(meta);
                              done->store(true);
                            })});
}

void connPool::remove(const std::string& addr) {
  std::map<std::string, std::shared_ptr<connPoolMeta>> gone;
  {
    std::unique_lock lk(m_);
    auto it = pool_.find(addr);
    if (it == pool_.end()) return;
    gone.swap(it->second);
    for (const auto& [id, meta] : gone) planned_ -= meta->max();
    pool_.erase(it);
  }
  for (auto& [id, meta] : gone) meta->CloseAll();
}

void connPool::Stop() {
  std::vector<FillTask> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    if (stopped_) return;
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
  std::map<std::string, std::map<std::string, std::shared_ptr<connPoolMeta>>> all;
  {
    std::unique_lock lk(m_);
    all.swap(pool_);
    planned_ = 0;
  }
  for (auto& [addr, metas] : all)
    for (auto& [id, meta] : metas) meta->CloseAll();
}

std::size_t connPool::Entries() const {
  std::shared_lock lk(m_);
  return pool_.size();
}

int64_t connPool::Size(const std::string& addr) const {
  std::shared_lock lk(m_);
  auto a = pool_.find(addr);
  if (a == pool_.end()) return 0;
  int64_t n = 0;
  for (const auto& [id, meta] : a->second) n += meta->Size();
  return n;
}

}  // namespace brask::client
