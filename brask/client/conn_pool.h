#pragma once
// The client's connection pool: for every address a small ring of gRPC client connections
// (HTTP/2 without transport security), handed out in turn. The first lookup of an address starts
// one fill task that dials the ring full in the background while the caller waits only for the
// first usable connection. Connections that broke (TransientFailure, Shutdown) are closed and
// dropped when the ring meets them; an empty ring dials again.
// Every connection has its own TCP connection (its own subchannel pool), so a ring of three is
// three connections at the server.
//
// Also here: the connection option record shared by the pool and the balancers (conOption) with
// its option functions, and SFConn, a connection handed to a caller.
//
// The pool holds at most a bound of connections (kMaxConns, and never more than three eighths of
// the process's descriptor limit); each address gets a full ring where there is room, else what
// room there is, at least one connection. When a new address comes without room, as far as needed:
// addresses idle for kIdleOut go (least recently used first); then rings in use give up
// connections down to one (least recently used first), so that a rotation over as many
// addresses as the bound keeps one connection each; only when every address holds one and is in
// use does one go, picked at random (a rotation over a few more addresses than the bound still
// finds most of its connections; the least recently used would be the next one it needs). Addresses
// a remote balancer named (get with transient) get one connection and are held while used: at most
// kRemoteShare of them (half the bound when that is less), the least recently used going first, and
// one unused for kTransientIdle goes as the next address comes, unless a local balancer also hands
// it out. A dial ends at once when the connect fails (refused, no route); one that hangs keeps the
// dial time-out.
//
// Thread-safety: any number of tasks use the pool at once. The table has a read-write lock, each
// ring its own lock. Blocking: Get waits at most about the dial time-out. Stop() ends the fill
// tasks (each within its dial time-out) and drops every connection; the pool is not used again.
// This header keeps gRPC's headers out of its includers: the connection is only forward-declared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace grpc {
class Channel;
}

namespace brask::utils {
class FindManger;
}

namespace brask::client {

class Client;

struct conOption {
  int64_t lbtimeout = 500;       // ms per remote balancer request
  int64_t lbretry = 1;           // remote balancer retries (at least 1)
  int64_t timeout = 500;         // ms allowed for dialling one connection
  int64_t rbuf = 0;              // read buffer bytes per connection (0: transport default)
  int64_t wbuf = 0;              // write buffer bytes per connection (0: transport default)
  int64_t maxmsgsize = 4194304;  // largest message received, bytes
  int64_t max = 2;               // most connections per address
  int64_t lc = 120000;           // idle life cycle, ms
  std::shared_ptr<utils::FindManger> fm;      // discovery manager (absent in mode 0)
  std::chrono::nanoseconds keepaliveTime{0};  // 0: no keepalive
  std::chrono::nanoseconds keepaliveTimeout{0};
  int64_t timePerSlice = 0, winSize = 0;     // top-K windows
  std::vector<int64_t> probabilityMatrix;    // top-K roulette weights
  int64_t threshold = 0;                     // top-K threshold
  std::chrono::nanoseconds pingInterval{0};  // top-K probe interval
  Client* client = nullptr;                  // the owning client; not owned
  int64_t maxAddrs = 0;  // bound: this many full rings (0: connPool::kMaxConns connections)
};
using ConOpt = std::function<void(conOption&)>;

ConOpt WithLBTimeOut(int64_t ms);
ConOpt WithLBRetry(int64_t n);  // below 1 becomes 1
ConOpt WithConTimeOut(int64_t ms);
ConOpt WithReadBufSize(int64_t bytes);
ConOpt WithWriteBufSize(int64_t bytes);
ConOpt WithConMaxMsg(int64_t bytes);
ConOpt WithConMax(int64_t n);
ConOpt WithConLifeCycle(int64_t ms);
ConOpt WithConFindManger(std::shared_ptr<utils::FindManger> fm);
ConOpt WithKeepaliveTime(std::chrono::nanoseconds d);
ConOpt WithKeepaliveTimeout(std::chrono::nanoseconds d);
ConOpt WithWindowMeta(int64_t time_per_slice, int64_t win_size);
ConOpt WithProbabilityMatrix(std::vector<int64_t> weights);
ConOpt WithThreshold(int64_t t);
ConOpt WithPingInterval(std::chrono::nanoseconds d);
ConOpt WithClient(Client* c);
ConOpt WithConMaxAddrs(int64_t n);  // not a configuration key: tests and embedders

// A connection handed to a caller: the connection and its address ("ip:port").
struct SFConn {
  std::shared_ptr<grpc::Channel> Conn;
  std::string Addr;
};

// A new channel to the address with the options' settings (its own TCP connection, the address
// as authority, buffer and message sizes, keepalive); it is not connected yet.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& addr, const conOption& o);

// Where the front and the pool report each connection they hand out (the idle cleaner).
class VisitRecorder {
 public:
  virtual ~VisitRecorder() = default;
  virtual void Visit(const std::string& addr) = 0;
};

class connPoolMeta;

class connPool {
 public:
  explicit connPool(const std::vector<ConOpt>& opts);
  ~connPool();
  connPool(const connPool&) = delete;
  connPool& operator=(const connPool&) = delete;

  // A usable connection to the address ("No useful connetion!" for a pool size below 1, the
  // dial's error after the dial time-out for an address that cannot be connected). With a
  // deadline the wait ends by it ("context deadline exceeded"); the dial goes on for its own
  // time-out, for the other callers waiting on it and the next. An address whose dials all
  // failed is not kept: its entry goes as its fill ends without a connection.
  // transient: the address was named by a remote balancer (kept only while used).
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  base::Result<std::shared_ptr<grpc::Channel>> get(const std::string& addr,
                                                   const std::string& id = "",
                                                   Deadline deadline = std::nullopt,
                                                   bool transient = false);
  // Drops the address and closes its connections.
  void remove(const std::string& addr);
  // Ends the fill tasks and drops every connection. Idempotent.
  void Stop();

  static constexpr int64_t kMaxConns = 4096;
  static constexpr std::chrono::seconds kIdleOut{5};
  static constexpr std::chrono::seconds kTransientIdle{5};
  static constexpr int64_t kRemoteShare = 256;

  const conOption& option() const { return o_; }
  friend struct TEST_Peer;  // tests and probes read its figures (test_peer.h)

 private:
  friend class connPoolMeta;
  void StartFill(std::shared_ptr<connPoolMeta> meta);
  std::shared_ptr<connPoolMeta> Create(const std::string& addr, const std::string& id,
                                       bool transient);
  // Makes room for a new entry (m_ held) and gives its capacity: entries taken out go to gone,
  // connections of rings made smaller to trimmed (both released outside the lock).
  int64_t MakeRoomLocked(bool transient, std::vector<std::shared_ptr<connPoolMeta>>& gone,
                         std::vector<std::shared_ptr<grpc::Channel>>& trimmed);
  // Drops the address's entry when it is still this one and holds no connection.
  void Forget(const std::shared_ptr<connPoolMeta>& meta);

  conOption o_;
  int64_t bound_ = kMaxConns;            // fixed once built
  int64_t remote_share_ = kRemoteShare;  // fixed once built; remote-named entries held at most
  // Connections in the rings, shared with them.
  const std::shared_ptr<std::atomic<int64_t>> held_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable std::shared_mutex m_;
  std::map<std::string, std::map<std::string, std::shared_ptr<connPoolMeta>>> pool_;  // m_
  int64_t planned_ = 0;  // guarded by m_; the entries' capacities, never above bound_
  std::minstd_rand rng_{std::random_device{}()};  // guarded by m_
  std::atomic<int64_t> dials_{0};

  struct FillTask {
    std::shared_ptr<std::atomic<bool>> done;  // set by the task as it ends
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<FillTask> tasks_;  // guarded by tasks_mu_; fill tasks, reaped once ended
  bool stopped_ = false;         // guarded by tasks_mu_
};

}  // namespace brask::client
