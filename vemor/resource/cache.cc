/*
 * Keeps resources in a least-frequently-used structure: a list of nodes in ascending frequency,
 * each holding its entries, and an index from key to node and entry, so hits and evictions need no
 * scan. query serves from it or falls back to a backend and stores the result; updatePassive
 * refetches what has changed or expired. Both take the lock only in short steps and call the
 * backends between them. A hit that takes the reference count over the threshold wakes the ageing
 * task, which halves the frequencies.
 */
#include "vemor/resource/cache.h"
#include "vemor/resource/cache_testing.h"

#include <atomic>
#include <chrono>

#include "vemor/conf/conf.h"

namespace vemor::resource {
namespace {
std::atomic<uint32_t> g_id_ctrl{0};  // process-wide resource ids
}  // namespace

CacheLimits CacheLimitsFromSettings() {
  const conf::Settings& s = conf::Get();
  CacheLimits l;
  l.cap = s.ResCapLimit;
  l.mem = s.ResMemLimit;
  // A negative setting becomes 0, which asks for ageing on every hit; cast directly, it would turn
  // into a huge threshold that is never reached.
  l.threshold = s.ResThreshold < 0 ? 0 : static_cast<uint64_t>(s.ResThreshold);
  l.base_id = s.ResBaseId;
  return l;
}

Cache::Cache(std::map<int32_t, CacheL2*> backends, std::function<CacheLimits()> limits)
    : l2_(std::move(backends)), limits_(std::move(limits)) {}

// Ends the task if stop was not called; after stop the thread is no longer joinable and this does
// nothing. Backends are left as they are, since only stop uninitialises them.
Cache::~Cache() {
  if (ageing_.joinable()) {
    ageing_.request_stop();
    ageing_.join();
  }
}

frame::Error Cache::start() {
  for (auto& [tg, backend] : l2_) {
    if (frame::Error e = backend->initialize()) return e;
  }
  ageing_ = std::jthread([this](std::stop_token st) { AgeingTask(st); });
  return {};
}

void Cache::stop() {
  if (ageing_.joinable()) {
    ageing_.request_stop();
    ageing_.join();
  }
  for (auto& [tg, backend] : l2_) backend->uninitialize();
}

void Cache::AgeingTask(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    ageing_waiting_ = true;
    // The wait releases mu_ and also ends on a stop request, so request_stop needs no separate
    // notify.
    cv_.wait(lk, st, [&] { return wake_; });
    ageing_waiting_ = false;
    if (st.stop_requested()) return;
    wake_ = false;
    AgeLocked();
  }
}

std::optional<std::string> Cache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  auto [node, entry] = it->second;
  const uint64_t f = node->freq;
  NodeIt next = std::next(node);
  // Frequencies may have gaps: an entry leaving node 1 when the next node is 3 needs a new node 2
  // between them to keep the order ascending.
  if (next == nodes_.end() || next->freq != f + 1) next = nodes_.insert(next, Node{f + 1, {}});
  // The splice moves the entry without copying it, so the iterator in the index stays valid and
  // only its node half changes. The old node can be erased only afterwards, once it is known to be
  // empty.
  next->entries.splice(next->entries.end(), node->entries, entry);
  it->second.first = next;
  if (node->entries.empty()) nodes_.erase(node);
  ++refs_;
  if (refs_ > limits_().threshold && ageing_waiting_) {
    wake_ = true;  // offered without waiting: lost while a pass runs
    cv_.notify_all();
  }
  return entry->value;
}

// Needs mu_ held and at least one node. The index and byte count are updated first because they
// read the victim's key and value, which the list erase destroys.
void Cache::EvictOneLocked() {
  NodeIt node = nodes_.begin();
  EntryIt victim = std::prev(node->entries.end());
  index_.erase(victim->key);
  mem_ -= victim->value.size();
  --size_;
  node->entries.erase(victim);
  if (node->entries.empty()) nodes_.erase(node);
}

void Cache::put(const std::string& key, std::string value, uint64_t update, uint64_t expire) {
  const CacheLimits l = limits_();
  if (l.cap == 0 || l.mem == 0) return;
  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    Entry& e = *it->second.second;
    // Replacing a value keeps the entry's frequency and position; only the bytes and times change.
    mem_ = mem_ + value.size() - e.value.size();
    e.value = std::move(value);
    e.update = update;
    e.expire = expire;
    return;
  }
  while ((size_ > l.cap || mem_ > l.mem) && !nodes_.empty()) EvictOneLocked();
  NodeIt node = nodes_.begin();
  if (node == nodes_.end() || node->freq != 1) node = nodes_.insert(nodes_.begin(), Node{1, {}});
  ++size_;
  // Counted before the value is moved into the entry, after which its size could no longer be
  // relied on.
  mem_ += value.size();
  node->entries.push_back(Entry{key, std::move(value), update, expire});
  index_[key] = {node, std::prev(node->entries.end())};
}

std::pair<uint64_t, uint64_t> Cache::time(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {0, 0};
  return {it->second.second->update, it->second.second->expire};
}

// Needs mu_ held. Halving rounds down and keeps the order, so equal frequencies can only be
// neighbours: nodes 1, 2, 3, 6 become 1, 1, 1, 3 and merge into 1, 3. The hit count restarts as
// the sum of frequency times entries, each node counted before it is merged away.
void Cache::AgeLocked() {
  refs_ = 0;
  for (NodeIt node = nodes_.begin(); node != nodes_.end();) {
    if (node->freq > 1) node->freq /= 2;
    refs_ += node->freq * node->entries.size();
    if (node != nodes_.begin() && std::prev(node)->freq == node->freq) {
      NodeIt prev = std::prev(node);
      for (EntryIt e = node->entries.begin(); e != node->entries.end(); ++e) {
        index_[e->key].first = prev;  // the list iterators stay valid across the splice
      }
      prev->entries.splice(prev->entries.begin(), node->entries);
      node = nodes_.erase(node);
      continue;
    }
    ++node;
  }
  ++passes_;
}

void TEST_Peer::AgeNow(Cache& c) {
  std::lock_guard lk(c.mu_);
  c.AgeLocked();
}

uint64_t TEST_Peer::refs(Cache& c) {
  std::lock_guard lk(c.mu_);
  return c.refs_;
}

// Takes no lock: the counter is atomic.
int TEST_Peer::ageing_passes(const Cache& c) { return c.passes_.load(); }

std::vector<std::pair<uint64_t, std::vector<std::string>>> TEST_Peer::Nodes(Cache& c) {
  std::lock_guard lk(c.mu_);
  std::vector<std::pair<uint64_t, std::vector<std::string>>> out;
  for (const auto& n : c.nodes_) {
    std::vector<std::string> keys;
    for (const auto& e : n.entries) keys.push_back(e.key);
    out.emplace_back(n.freq, std::move(keys));
  }
  return out;
}

uint32_t Cache::idQuery() {
  uint32_t v = g_id_ctrl.fetch_add(1) + 1;
  const uint32_t base = limits_().base_id;
  // Lifts the counter past the base on first use: with base 1000 the first call takes 1, then adds
  // 1000 and returns 1001, and the next returns 1002. Callers racing here still get distinct ids,
  // because each one adds to the shared counter.
  if (v < base) v = g_id_ctrl.fetch_add(base) + base;
  return v;
}

Resp Cache::query(int32_t tg, const StrMap& tags, int wait_ms) {
  Resp r;
  r.Key = tag2key(tg, tags);
  const std::string key = cacheKey(tg, tags);
  if (auto hit = get(key)) {
    r.Data = std::move(*hit);
  } else {
    auto backend = l2_.find(tg);
    if (backend == l2_.end()) {
      r.Err = frame::Error::New("no resource backend for target " + std::to_string(tg));
    } else {
      std::string data;
      r.Err = backend->second->get(tags, wait_ms, data);
      // Empty data is returned but not stored, so the next query asks the backend again. If only
      // the modification time fails, the data is stored with times 0.
      if (!r.Err && !data.empty()) {
        uint64_t update = 0, expire = 0;
        if (backend->second->modify(tags, update, expire)) update = expire = 0;
        put(key, data, update, expire);
      }
      r.Data = std::move(data);
    }
  }
  // Id 0 marks a failed query.
  r.Id = r.Err ? 0 : static_cast<int>(idQuery());
  return r;
}

frame::Error Cache::updatePassive(int32_t tg, const StrMap& tags, int wait_ms) {
  const std::string key = cacheKey(tg, tags);
  auto [u, e] = time(key);
  auto backend = l2_.find(tg);
  if (backend == l2_.end()) return frame::Error::New("no resource backend");
  uint64_t u2 = 0, e2 = 0;
  const frame::Error merr = backend->second->modify(tags, u2, e2);
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const bool fresh = e == 0 || e >= now;
  // An unexpired entry cached with time 100 is kept while the backend reports 100 and fetched
  // again at 120. A failed time query also leads to a fetch. An uncached key has times 0, so any
  // later backend time triggers one.
  if (fresh && !merr && u >= u2) return {};
  std::string data;
  if (frame::Error gerr = backend->second->get(tags, wait_ms, data)) return gerr;
  if (!data.empty()) put(key, std::move(data), u2, e2);
  return {};
}

}  // namespace vemor::resource
