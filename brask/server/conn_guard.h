#pragma once
// brask/server/conn_guard.h: the server's table of open connections and their calls in
// progress, which cuts a connection that sends calls and never reads their answers and shuts
// down one that ignores the idle close (see ConnGuard).
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/repeat_limit.h"
#include "brask/utils/logger.h"

namespace brask::server {

// How long after its idle time a connection may ignore the server's GOAWAY before it is shut.
constexpr std::chrono::milliseconds kGoawayGrace = std::chrono::seconds(30);

// The remote address of a connected socket as gRPC names a call's peer ("ipv4:a.b.c.d:port",
// "ipv6:[addr]:port"); "" when it has none.
std::string PeerKey(int fd);

// Calls in progress per connection, of every service on the port (the engine calls through
// their reactor, the admin commands, reflection and health through CallCounter). gRPC keeps every
// call of a connection until its answer is written, so a client that sends and never reads makes
// the process hold all it ever sent (its settings, the stream limit among them,
// unacknowledged). A connection whose calls in progress pass `limit` is shut down, and gRPC then
// frees what it held for it. A connection without a call in progress for `idle` is closed by
// gRPC itself with a GOAWAY (GRPC_ARG_MAX_CONNECTION_IDLE_MS, which counts every call), so that
// a call on its way is refused cleanly and retried by the client; the sweep counts those
// closes, and shuts down a connection whose client ignores them for `grace` (counted as closed
// then: gRPC may keep the descriptor while it holds a request half received). The table has an
// entry per open connection (a descriptor that accept hands out again ends the old entry, and the
// sweep drops those gRPC has closed). Thread-safe; each call takes the lock once at its start and
// once at its end; the sweep task looks at the table once a second.
class ConnGuard {
 public:
  ConnGuard(int64_t limit, std::chrono::milliseconds idle, std::shared_ptr<utils::Logger> log,
            std::chrono::milliseconds grace = kGoawayGrace)
      : limit_(limit), idle_(idle), grace_(grace), log_(std::move(log)) {
    if (idle_.count() > 0) sweeper_ = std::jthread([this](std::stop_token st) { Sweep(st); });
  }
  ~ConnGuard() {
    sweeper_.request_stop();
    cv_.notify_all();
  }
  bool on() const { return limit_ > 0 || idle_.count() > 0; }

  void Accepted(int fd) {
    if (!on()) return;
    std::string key = PeerKey(fd);
    if (key.empty()) return;
    std::lock_guard lk(mu_);
    if (auto old = by_fd_.find(fd); old != by_fd_.end()) {  // its old connection is closed
      by_peer_.erase(old->second);
      by_fd_.erase(old);
    }
    if (auto same = by_peer_.find(key); same != by_peer_.end()) by_fd_.erase(same->second.fd);
    by_peer_[key] = Conn{fd, 0, false, false, std::chrono::steady_clock::now()};
    by_fd_[fd] = std::move(key);
  }
  void Begin(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    Conn& c = it->second;
    if (++c.live <= limit_ || limit_ <= 0 || c.cut) return;
    c.cut = true;
    // The descriptor is still this connection's (gRPC has not closed it and accept has not
    // handed its number out again) when it still names this peer.
    if (PeerKey(c.fd) == peer) ::shutdown(c.fd, SHUT_RDWR);
    const int64_t left = lines_.Admit("cut", std::chrono::steady_clock::now());
    if (left >= 0 && log_) {
      log_->Warnw("connection closed: too many calls in progress, answers not read",
                  {{"peer", peer}, {"calls", c.live}, {"left out", left}});
    }
  }
  void End(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    it->second.last = std::chrono::steady_clock::now();
    if (--it->second.live <= 0 && it->second.cut) {
      by_fd_.erase(it->second.fd);
      by_peer_.erase(it);
    }
  }

 private:
  struct Conn {
    int fd;
    int64_t live;                                // calls begun and not yet done
    bool cut;                                    // shut down for too many of them
    bool shut;                                   // shut down for ignoring the idle close
    std::chrono::steady_clock::time_point last;  // accepted, or its last call ended
  };

  // Once a second (or each idle time, when shorter): drops the entries of connections gRPC has
  // closed, counting those closed after idle_ without a call as closed for being idle, and those
  // it shuts down itself. The line comes at most once per 10 s and carries every such close since
  // the last one.
  void Sweep(std::stop_token st) {
    const auto period = std::min<std::chrono::milliseconds>(idle_, std::chrono::seconds(1));
    std::unique_lock lk(mu_);
    int64_t closed = 0;  // since the last line
    while (!st.stop_requested()) {
      cv_.wait_for(lk, st, period, [] { return false; });
      if (st.stop_requested()) break;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = by_peer_.begin(); it != by_peer_.end();) {
        Conn& c = it->second;
        const bool gone = PeerKey(c.fd) != it->first;  // gRPC closed it
        if (gone && c.live <= 0) {
          // A connection this sweep shut down was counted then.
          if (!c.cut && !c.shut && now - c.last >= idle_) ++closed;
          by_fd_.erase(c.fd);
          it = by_peer_.erase(it);
          continue;
        }
        // A client that answers neither the GOAWAY nor the PING after it keeps its connection
        // open: shut it down once grace_ has passed as well. It counts as closed now: gRPC may
        // keep the descriptor while a request it holds half received waits for the rest.
        if (!gone && !c.cut && !c.shut && c.live <= 0 && now - c.last >= idle_ + grace_) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.shut = true;
          ++closed;
        }
        ++it;
      }
      if (closed > 0 && log_ && lines_.Admit("idle", now) >= 0) {
        log_->Infow("idle connections closed", {{"count", closed}});
        closed = 0;
      }
    }
  }

  const int64_t limit_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds grace_;
  const std::shared_ptr<utils::Logger> log_;
  std::mutex mu_;
  std::unordered_map<std::string, Conn> by_peer_;  // guarded by mu_
  std::unordered_map<int, std::string> by_fd_;     // guarded by mu_
  base::RepeatLimit lines_;                        // one line per 10 s per kind
  std::condition_variable_any cv_;                 // with mu_: the sweep's period, its stop
  std::jthread sweeper_;                           // last: it ends before the rest goes
};

}  // namespace brask::server
