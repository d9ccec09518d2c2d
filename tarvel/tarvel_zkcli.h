#pragma once
// Tarvelzkcli: one ZooKeeper session of a service handle. It connects (waiting up to 3 s for the
// session), creates the ephemeral sequential registration node, deletes nodes, reads data and
// children with or without a watch, keeps the watch callbacks (data changed: kind 0, children
// changed: kind 1) and the session callback (kind 2), and opens a new session by itself when
// ZooKeeper reports the old one expired, then calls the session callback.
//
// A client cut off from every server never hears of its expiry (only a server says so, at the
// next connection). So when the connection stays lost for the session's negotiated time-out,
// past which the servers have expired the session, the client takes it as expired. Either way
// (taken as expired, or told so) the session is re-created on the client's own recovery thread,
// never on the ZooKeeper library's completion thread: when no server answers within the connect
// wait, it tries again after 1 s, then 2 s, 4 s ... up to 10 s, until it succeeds or fini/Stop.
// Meanwhile the client is uninitialised (its operations give 10002). After a new session the
// session callback runs; when it fails (a server that drops again), it runs again after the
// same back-off. Each attempt writes at most one line, through a repeat limit (one per 15 s,
// the period doubling while the failure lasts).
//
// A first session that does not come (ZooKeeper down at start: init fails) is tried again the
// same way once the owner calls RetryInit, and then runs the session callback like a new one.
//
// Threads: the operations run on the caller's thread; watch callbacks run on the ZooKeeper
// client's completion thread, the session callback on the recovery thread. watch_mu_ guards the
// callback tables and the session callback; every callback is called after it is let go (so a
// callback may call setWatcher). handle_mu_ guards the handle: operations hold it shared for
// their ZooKeeper call. Lock order: watch_mu_, then handle_mu_, then conn_mu_. The recovery
// thread (started at the first loss, joined by Stop) counts as a running event while it works,
// so that fini and Stop wait for it; they end its connect wait at once. It closes retired
// handles itself, off their own threads and with no lock held.
//
// Logging: the client's own lines go to the SDK log, and so do the ZooKeeper library's lines of
// this handle (through the handle's log callback, at the library's level: errors at ERR,
// warnings at WAN, information at INF; debug lines dropped), each kind of library line at most
// once per 15 s with the count of those left out, the period doubling (up to an hour) while
// the kind keeps repeating: an outage writes a few lines per kind however long it lasts.
// Process-wide settings of the library (its level and stream) are never touched.
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/repeat_limit.h"

namespace tarvel {

// A watch callback: (node path or null, kind 0 data / 1 children / 2 new session, context).
using TarvelWatchFn = int (*)(const char* path, int kind, void* context);

// The repeat limit of the client's lines and of the ZooKeeper library's: a kind of line at most
// once per period; a kind that keeps repeating doubles its period, up to the longest.
inline constexpr std::chrono::seconds kZooLinePeriod{15};
inline constexpr std::chrono::hours kZooLineLongest{1};

class Tarvelzkcli {
 public:
  Tarvelzkcli();
  ~Tarvelzkcli();
  Tarvelzkcli(const Tarvelzkcli&) = delete;
  Tarvelzkcli& operator=(const Tarvelzkcli&) = delete;

  // 0 (also when initialised already), the system error of a handle that could not be made,
  // or ETIMEDOUT when no session came within the wait.
  int init(const std::string& host, int timeout_ms);
  // Closes the session; 10002 when not initialised, else the result of the close (the handle is
  // forgotten either way).
  int fini();
  // Ephemeral sequential node, open access; created receives the new node's path ("" when
  // ZooKeeper answered "node exists").
  int createNode(const std::string& path, const char* value, int length, std::string& created);
  // "no node" counts as success.
  int deleteNode(const std::string& path, int version);
  // Data into buf (*length in/out); 10009 with the full length when it does not fit.
  int getNodeVal(const std::string& path, char* buf, int* length, bool watch);
  // Children without their 10-digit sequence numbers, each name once.
  int getChildren(const std::string& path, std::vector<std::string>& out, bool watch);
  // Kind 0 or 1: the path's callback (replaced; none removes it); kind 2: the session callback.
  int setWatcher(const char* path, int kind, TarvelWatchFn callback, void* context);
  // Waits for running callbacks, lets no new one start and closes every handle, whatever the
  // state (the destructor's work; the owner calls it first when its callbacks use the owner).
  void Stop();
  // After a failed init: the first session is tried again on the recovery thread after 1 s,
  // 2 s, 4 s ... up to 10 s until it comes (then the session callback runs) or fini/Stop.
  void RetryInit();
  // Waits on the connection signal (0 or less: without limit).
  int eventWait(int ms);

  bool initialized() const { return initialized_.load(); }
  // Counts the sessions made by init and by the recovery (0 before the first): the session
  // callback tells a new session from another run on the same one.
  std::uint64_t session_epoch() const { return session_epoch_.load(); }
  friend struct TEST_Peer;  // tests read the session to expire it (tarvel_zkcli_testing.h)

 private:
  static constexpr std::uint32_t kMagic = 0x3f872145;
  static void Watcher(zhandle_t* zh, int type, int state, const char* path, void* context);
  void OnEvent(zhandle_t* zh, int type, int state, const char* path);
  // Opens a session (init's work); quiet leaves the failure lines to the caller. A recovery
  // passes its plan's epoch: its connect wait ends when fini or Stop drops the plan.
  int Open(const std::string& host, int timeout_ms, bool quiet, const std::uint64_t* epoch);
  // One recovery attempt on the recovery thread: retires the lost handle (when still current),
  // makes a new session and runs the session callback, or only runs the callback again. False
  // when it must be tried again.
  bool Recover(zhandle_t* lost, bool callback_only, std::uint64_t epoch);
  // The connection of the current handle zh is lost (CONNECTING): armed for the session time-out.
  void ConnectionLost(zhandle_t* zh);
  // The session of zh is gone (told by the server): recovered at once.
  void SessionExpired(zhandle_t* zh);
  // Under conn_mu_: starts the recovery thread when needed and wakes it.
  void WakeRecoveryLocked();
  void Watchdog();
  // Stops new events from reaching the callbacks and waits for those that run (fini and the
  // destructor: no callback may outlive the client); Reopen lets events in again.
  void Quiesce();
  void Reopen();

  const std::uint32_t magic_ = kMagic;
  mutable std::shared_mutex handle_mu_;
  zhandle_t* zh_ = nullptr;       // guarded by handle_mu_
  std::vector<zhandle_t*> dead_;  // guarded by handle_mu_; expired, closed later
  std::atomic<bool> initialized_{false};
  std::string host_;  // kept for re-initialisation (set by init, read by the recovery thread)
  int timeout_ = 0;
  std::mutex watch_mu_;
  std::map<std::string, std::pair<TarvelWatchFn, void*>> data_watches_;   // guarded by watch_mu_
  std::map<std::string, std::pair<TarvelWatchFn, void*>> child_watches_;  // guarded by watch_mu_
  TarvelWatchFn session_cb_ = nullptr;                                    // guarded by watch_mu_
  void* session_ctx_ = nullptr;                                           // guarded by watch_mu_
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
  bool connected_ = false;  // guarded by conn_mu_
  // The handle whose connection is lost (or whose session expired), and when its session is
  // surely expired.
  zhandle_t* lost_ = nullptr;                            // guarded by conn_mu_
  std::chrono::steady_clock::time_point lost_deadline_;  // guarded by conn_mu_
  int lost_ms_ = 0;  // guarded by conn_mu_; the session time-out, 0: told
  // A failed attempt to be made again at retry_at_ (callback_only_: the session is there, its
  // callback failed); backoff_ gives the wait after the next failure.
  bool retry_ = false;                              // guarded by conn_mu_
  bool callback_only_ = false;                      // guarded by conn_mu_
  std::chrono::steady_clock::time_point retry_at_;  // guarded by conn_mu_
  // The waits between the recovery's attempts (TarvelOptions retry_first, retry_max at the
  // client's making); a success starts them again from the first.
  base::Backoff backoff_;             // guarded by conn_mu_
  std::uint64_t recovery_epoch_ = 0;  // guarded by conn_mu_; raised by fini: drops a plan
  bool dog_stop_ = false;             // guarded by conn_mu_
  std::atomic<std::uint64_t> session_epoch_{0};
  std::condition_variable dog_cv_;
  std::thread dog_;  // started under conn_mu_, joined by Stop
  base::RepeatLimit retry_log_{kZooLinePeriod, kZooLineLongest};  // the recovery's failure lines
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  bool closing_ = false;  // guarded by events_mu_
  int in_flight_ = 0;     // guarded by events_mu_; events being handled
};

}  // namespace tarvel
