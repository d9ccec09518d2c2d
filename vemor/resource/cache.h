#pragma once
// The resource cache: fetched resources in memory under their cache key, least frequently used
// evicted first past a count or a byte limit, frequencies halved by an ageing pass that the hit
// count triggers; behind it the two backends (1: resource store, 0: position store). It also
// hands out the ids under which a session's resources are loaded into the engine.
//
// Thread-safety: one lock guards all cache state; get, put, time and an ageing pass each hold it
// for their whole run. Backend calls run outside it, on the caller's task. The ageing task is
// the cache's own; start and stop are called once, by the manager.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vemor/frame/errors.h"
#include "vemor/instance/resource.h"
#include "vemor/resource/tags.h"

namespace vemor::resource {

using instance::Resp;

// A backend. Called concurrently from the manager's tasks.
class CacheL2 {
 public:
  virtual ~CacheL2() = default;
  virtual frame::Error get(const StrMap& tags, int wait_ms, std::string& out) = 0;
  virtual frame::Error initialize() = 0;
  // The modification time and staleness limit (Unix seconds; 0 never stale).
  virtual frame::Error modify(const StrMap& tags, uint64_t& update, uint64_t& expire) = 0;
  virtual void uninitialize() = 0;
};

struct CacheLimits {
  uint64_t cap = 50000;           // entries; 0 turns caching off
  uint64_t mem = 32212254720ULL;  // bytes of values; 0 turns caching off
  uint64_t threshold = 500000;    // hits before an ageing pass
  uint32_t base_id = 1000;
};
CacheLimits CacheLimitsFromSettings();

class Cache {
 public:
  // backends: target -> backend, not owned (they outlive the cache). limits: read at every use.
  Cache(std::map<int32_t, CacheL2*> backends, std::function<CacheLimits()> limits);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  frame::Error start();  // initialises every backend, then starts the ageing task
  void stop();           // ends the ageing task, then uninitialises every backend

  std::optional<std::string> get(const std::string& key);
  void put(const std::string& key, std::string value, uint64_t update, uint64_t expire);
  std::pair<uint64_t, uint64_t> time(const std::string& key);

  Resp query(int32_t tg, const StrMap& tags, int wait_ms);
  frame::Error updatePassive(int32_t tg, const StrMap& tags, int wait_ms);
  uint32_t idQuery();

  friend struct TEST_Peer;  // tests read its frequency nodes and age it (cache_testing.h)

 private:
  struct Entry {
    std::string key, value;
    uint64_t update = 0, expire = 0;
  };
  struct Node {
    uint64_t freq;
    std::list<Entry> entries;
  };
  using NodeIt = std::list<Node>::iterator;
  using EntryIt = std::list<Entry>::iterator;

  void AgeLocked();
  void EvictOneLocked();
  void AgeingTask(std::stop_token st);

  std::map<int32_t, CacheL2*> l2_;
  std::function<CacheLimits()> limits_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t refs_ = 0;      // guarded by mu_
  uint64_t size_ = 0;      // guarded by mu_
  uint64_t mem_ = 0;       // guarded by mu_
  std::list<Node> nodes_;  // guarded by mu_; ascending frequency, none empty
  std::unordered_map<std::string, std::pair<NodeIt, EntryIt>> index_;  // guarded by mu_
  bool ageing_waiting_ = false;  // guarded by mu_: a wake-up is delivered only then
  bool wake_ = false;            // guarded by mu_
  std::atomic<int> passes_{0};
  std::jthread ageing_;
};

}  // namespace vemor::resource
