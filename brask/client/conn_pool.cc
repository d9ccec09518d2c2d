#include "brask/client/conn_pool.h"
#include "brask/client/test_peer.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>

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

// Dials one connection, blocking until it is up, the dial time-out passes or st is stopped. A
// connect that fails (refused, no route: the channel turns TransientFailure) ends the dial at
// once; one that hangs keeps the time-out.
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& addr, const conOption& o,
                                                  std::stop_token st) {
  auto ch = NewChannel(addr, o);
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::milliseconds(std::max<int64_t>(o.timeout, 0));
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

// The ring of one address. Its lock guards the ring, the cursor and the fill bookkeeping; its
// capacity is changed only under the pool's lock (and then the ring trimmed under its own).
class connPoolMeta {
 public:
  connPoolMeta(std::string addr, std::string id, int64_t cap, bool transient,
               std::shared_ptr<std::atomic<int64_t>> held)
      : addr_(std::move(addr)),
        id_(std::move(id)),
        cap_(cap),
        transient_(transient),
        held_(std::move(held)) {}

  // A usable connection: the ring's own choice, else the answer of the fill (started here when
  // none runs). A waiter's deadline bounds only its own wait; the fill's dials keep the dial
  // time-out, so a waiter with a later deadline still gets their answer.
  base::Result<std::shared_ptr<grpc::Channel>> alloc(connPool& pool, connPool::Deadline deadline) {
    std::unique_lock lk(mu_);
    if (cap_.load() < 1 || closed_) return NOUSECONN();
    if (auto c = ChooseLocked(); c.ok()) return c;
    if (static_cast<int64_t>(ring_.size()) >= cap_.load()) return ChooseLocked();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return DialTimedOut();
    if (!filling_) {  // at most one fill task per address
      filling_ = true;
      ++fills_started_;
      lk.unlock();
      pool.StartFill(self_.lock());
      lk.lock();
    }
    const uint64_t gen = fills_started_;
    for (;;) {
      if (auto c = ChooseLocked(); c.ok()) return c;
      if (closed_) return NOUSECONN();  // dropped from the pool: its fill's connection goes too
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

  // The fill task: dials while the ring is below its capacity and each dial succeeds.
  void Fill(const conOption& o, std::stop_token st, std::atomic<int64_t>& dials) {
    base::Status err;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_ || static_cast<int64_t>(ring_.size()) >= cap_.load()) break;
      }
      dials.fetch_add(1, std::memory_order_relaxed);
      auto ch = Dial(addr_, o, st);
      if (!ch.ok()) {
        err = ch.status();
        break;
      }
      std::lock_guard lk(mu_);
      if (closed_) break;  // dropped from the pool meanwhile: the new connection goes with ch
      if (static_cast<int64_t>(ring_.size()) >= cap_.load()) {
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

  // Lowers the capacity (the pool's lock held) and closes the connections above it; they are
  // handed to gone, to be released outside the locks.
  void Shrink(int64_t cap, std::vector<std::shared_ptr<grpc::Channel>>& gone) {
    std::lock_guard lk(mu_);
    cap_.store(cap);
    while (static_cast<int64_t>(ring_.size()) > std::max<int64_t>(cap, 0)) {
      gone.push_back(std::move(ring_.back()));
      ring_.pop_back();
      held_->fetch_sub(1);
    }
    if (cur_ >= ring_.size()) cur_ = ring_.empty() ? 0 : ring_.size() - 1;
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
  int64_t cap() const { return cap_.load(); }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool transient() const { return transient_.load(); }
  void KeepLonger() { transient_.store(false); }
  void Touch() { used_.store(NowNanos(), std::memory_order_relaxed); }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }

  std::weak_ptr<connPoolMeta> self_;

 private:
  // The ring's own choice: up to capacity steps from the cursor; Idle or Ready is taken,
  // Connecting skipped, TransientFailure and Shutdown dropped. A last look at a Connecting
  // connection gives it; else "No useful connetion!".
  base::Result<std::shared_ptr<grpc::Channel>> ChooseLocked() {
    std::shared_ptr<grpc::Channel> last;
    const int64_t steps = cap_.load();
    for (int64_t step = 0; step < steps && !ring_.empty(); ++step) {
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
  std::atomic<int64_t> cap_;               // most connections; changed under the pool's lock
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
  // Three eighths of the descriptor limit for pooled connections, the rest for everything else.
  int64_t by_fds = connPool::kMaxConns;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    by_fds = static_cast<int64_t>(std::min<rlim_t>(rl.rlim_cur, INT64_MAX / 3) * 3 / 8);
  const int64_t bound =
      wanted_addrs > 0 ? wanted_addrs * std::max<int64_t>(max_conns, 1) : connPool::kMaxConns;
  return std::max<int64_t>(1, std::min(bound, by_fds));
}

connPool::connPool(const std::vector<ConOpt>& opts) {
  for (const auto& f : opts)
    if (f) f(o_);
  bound_ = ConnBound(o_.max, o_.maxAddrs);
  remote_share_ = std::max<int64_t>(1, std::min(kRemoteShare, bound_ / 2));
}

connPool::~connPool() { Stop(); }

base::Result<std::shared_ptr<grpc::Channel>> connPool::get(const std::string& addr,
                                                           const std::string& id, Deadline deadline,
                                                           bool transient) {
  for (int round = 0;; ++round) {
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
    // An entry pushed out for another address between the lookup and the hand-out: once more
    // with a new entry.
    if (!c.ok() && meta->Closed() && round == 0) continue;
    if (!c.ok()) Forget(meta);  // a fill that already ended without a connection
    return c;
  }
}

std::shared_ptr<connPoolMeta> connPool::Create(const std::string& addr, const std::string& id,
                                               bool transient) {
  std::vector<std::shared_ptr<connPoolMeta>> gone;
  std::vector<std::shared_ptr<grpc::Channel>> trimmed;
  std::shared_ptr<connPoolMeta> meta;
  {
    std::unique_lock lk(m_);
    auto a = pool_.find(addr);
    if (a != pool_.end()) {
      auto i = a->second.find(id);
      if (i != a->second.end()) return i->second;  // created meanwhile
    }
    // Room is made before the new entry exists: it is not one to push out.
    const int64_t cap = MakeRoomLocked(transient, gone, trimmed);
    meta = std::make_shared<connPoolMeta>(addr, id, cap, transient, held_);
    meta->self_ = meta;
    pool_[addr][id] = meta;
    planned_ += std::max<int64_t>(cap, 0);
  }
  for (auto& g : gone) g->CloseAll();  // outside the lock
  trimmed.clear();                     // the last references: the connections close
  return meta;
}

// Keeps the connections the entries may hold (planned_) within the bound and the remote-named
// entries within their share, and gives the new entry's capacity: a full ring where there is
// room, else what room there is, at least one. In this order, as far as needed:
//   1. remote-named entries unused for kTransientIdle go, and, past their share, the least
//      recently used of them;
//   2. for a full ring, entries unused for kIdleOut go, least recently used first;
//   3. for one connection, rings in use give up connections down to one, least recently used
//      first (a rotation over as many addresses as the bound keeps one connection each);
//   4. only when every entry holds one and is in use does one go, picked at random: the least
//      recently used would be the next one a rotation needs, so that a rotation over a few more
//      addresses than the bound would dial on every call; at random most of its turns still
//      find their connection.
// Runs as an entry is added, so the scan is paid per new address, not per call.
int64_t connPool::MakeRoomLocked(bool transient, std::vector<std::shared_ptr<connPoolMeta>>& gone,
                                 std::vector<std::shared_ptr<grpc::Channel>>& trimmed) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const int64_t now = NowNanos();
  const int64_t transient_idle = duration_cast<nanoseconds>(kTransientIdle).count();
  const int64_t idle_out = duration_cast<nanoseconds>(kIdleOut).count();
  const int64_t want = transient ? std::min<int64_t>(o_.max, 1) : o_.max;
  if (want < 1) return want;  // a pool size below one holds nothing

  auto drop = [&](const std::shared_ptr<connPoolMeta>& meta) {
    auto a = pool_.find(meta->addr());
    if (a == pool_.end()) return;
    auto i = a->second.find(meta->id());
    if (i == a->second.end() || i->second != meta) return;
    a->second.erase(i);
    planned_ -= std::max<int64_t>(meta->cap(), 0);
    if (a->second.empty()) pool_.erase(a);
    gone.push_back(meta);
  };

  // Each entry with its last use read once: the uses move on while this runs.
  struct Entry {
    int64_t used;
    std::shared_ptr<connPoolMeta> meta;
  };
  std::vector<Entry> all, remote;
  for (const auto& [addr, metas] : pool_)
    for (const auto& [id, meta] : metas) {
      Entry e{meta->used(), meta};
      if (meta->transient()) remote.push_back(e);
      all.push_back(std::move(e));
    }
  auto lru = [](const Entry& x, const Entry& y) { return x.used < y.used; };

  // 1.
  std::vector<std::shared_ptr<connPoolMeta>> out;
  {
    std::vector<Entry> kept;
    for (auto& e : remote) {
      if (now - e.used > transient_idle) {
        out.push_back(e.meta);
      } else {
        kept.push_back(std::move(e));
      }
    }
    const auto share = static_cast<std::size_t>(remote_share_);
    const std::size_t wanted = kept.size() + (transient ? 1 : 0);
    if (wanted > share) {
      const std::size_t n = std::min(kept.size(), wanted - share);
      std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                        lru);
      for (std::size_t k = 0; k < n; ++k) out.push_back(kept[k].meta);
    }
  }
  for (const auto& m : out) drop(m);
  if (planned_ + want <= bound_) return want;

  std::sort(out.begin(), out.end());
  std::erase_if(all,
                [&](const Entry& e) { return std::binary_search(out.begin(), out.end(), e.meta); });
  std::sort(all.begin(), all.end(), lru);
  std::vector<bool> left(all.size(), true);
  // 2.
  for (std::size_t k = 0; k < all.size() && planned_ + want > bound_; ++k) {
    if (now - all[k].used < idle_out) break;  // the rest are in use
    drop(all[k].meta);
    left[k] = false;
  }
  // 3.
  for (std::size_t k = 0; k < all.size() && planned_ + 1 > bound_; ++k) {
    const int64_t cap = all[k].meta->cap();
    if (!left[k] || cap <= 1) continue;
    const int64_t to = std::max<int64_t>(1, cap - (planned_ + 1 - bound_));
    all[k].meta->Shrink(to, trimmed);
    planned_ -= cap - to;
  }
  // 4. Entries still dialling their first connection are spared while others are left.
  std::vector<std::size_t> pick, dialling;
  for (std::size_t k = 0; k < all.size(); ++k)
    if (left[k]) (all[k].meta->Size() > 0 ? pick : dialling).push_back(k);
  while (planned_ + 1 > bound_ && !(pick.empty() && dialling.empty())) {
    auto& from = pick.empty() ? dialling : pick;
    const std::size_t i = std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_);
    drop(all[from[i]].meta);
    from[i] = from.back();
    from.pop_back();
  }
  return std::max<int64_t>(1, std::min(want, bound_ - planned_));
}

void connPool::Forget(const std::shared_ptr<connPoolMeta>& meta) {
  if (!meta->Empty()) return;
  std::unique_lock lk(m_);
  auto a = pool_.find(meta->addr());
  if (a == pool_.end()) return;
  auto i = a->second.find(meta->id());
  if (i == a->second.end() || i->second != meta || !meta->Empty()) return;
  a->second.erase(i);
  planned_ -= std::max<int64_t>(meta->cap(), 0);
  if (a->second.empty()) pool_.erase(a);
}

void connPool::StartFill(std::shared_ptr<connPoolMeta> meta) {
  std::lock_guard lk(tasks_mu_);
  if (stopped_) {
    // A stopped pool dials nothing: the fill ends at once, so that its caller is not kept waiting.
    std::stop_source stopped;
    stopped.request_stop();
    meta->Fill(o_, stopped.get_token(), dials_);
    return;
  }
  std::erase_if(tasks_, [](const FillTask& t) { return t.done->load(); });  // ended fills
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(FillTask{done, std::jthread([this, meta, done](std::stop_token st) {
                              meta->Fill(o_, st, dials_);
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
    for (const auto& [id, meta] : gone) planned_ -= std::max<int64_t>(meta->cap(), 0);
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

int64_t TEST_Peer::Dials(const connPool& p) { return p.dials_.load(std::memory_order_relaxed); }
int64_t TEST_Peer::Bound(const connPool& p) { return p.bound_; }
int64_t TEST_Peer::Held(const connPool& p) { return p.held_->load(); }

std::size_t TEST_Peer::Entries(const connPool& p) {
  std::shared_lock lk(p.m_);
  return p.pool_.size();
}

int64_t TEST_Peer::Size(const connPool& p, const std::string& addr) {
  std::shared_lock lk(p.m_);
  auto a = p.pool_.find(addr);
  if (a == p.pool_.end()) return 0;
  int64_t n = 0;
  for (const auto& [id, meta] : a->second) n += meta->Size();
  return n;
}

}  // namespace brask::client
