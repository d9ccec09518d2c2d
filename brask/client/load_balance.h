#pragma once
// loadBalance: the client's balancing front. It holds the balancer of the mode, the connection
// pool and the visit recorder (the idle cleaner). A lookup asks the balancer for candidates,
// prefers an address on the caller's own host, then tries "conn-retry" + 1 times, cycling the
// candidates, to get a pooled connection; every connection handed out is a visit of the idle
// cleaner. Also resolves session handles and fixed addresses.
//
// Faults: the balancer is asked for as many distinct candidates as there are attempts, and a
// lookup dials each distinct address at most once. The callers report each call's outcome
// (Failed, Answered, TimedOut), which moves the address's state in the back-off (addrBackoff:
// the tables of states and moves are in backoff.h). A set-aside address's pooled connections go;
// the front's own trials (addrTrials: a background dial and "ping" at each wait's end) take it
// back, unless a call to it is answered or discovery inserts it anew first; callers dial it at
// most once per wait between them, and a lookup whose candidates may all not be dialled fails at
// once. An address set aside for one operation (kMissesInARow misses in a row while others
// answered it) is tried again only by a caller's own call of that operation whose first
// candidate it is, at its wait's end. In round robin the turns of a set-aside address go to the
// others in turn, not all to its successor. A lookup keeps to the call's deadline
// (LBParams::deadline): no attempt starts after it and a dial gets at most the time left. In the
// remote mode the pool holds the named addresses only while they are used, and the front has no
// trials of its own.
// Failure lines (a lookup that found no address, a failed dial) are repeat-limited per line,
// address or name, and error: one per addrBackoff::kLongest, with the count of those left out
// ("leftOut"), so that an outage cannot fill the log.
//
// Thread-safety: lookups run on any number of calling tasks; the front's fields are fixed once
// built. Blocking: a lookup waits for the pool, within the call's deadline when it has one
// (else about the dial time-out per attempt at most).
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/repeat_limit.h"
#include "base/status.h"
#include "brask/client/backoff.h"
#include "brask/client/balancer.h"
#include "brask/client/conn_pool.h"
#include "brask/client/trial.h"

namespace brask::utils {
class Logger;
}

namespace brask::client {

// A connection chosen by a lookup; `tmp` marks a test node.
struct ConnPick {
  bool tmp = false;
  SFConn conn;
};

class cleaner;
class topKLB;

class loadBalance {
 public:
  // Without a balancer for the mode (unknown mode, or one not built here) the result is null.
  // The clock is the top-K balancer's (its probes and windows).
  static std::unique_ptr<loadBalance> newLB(std::shared_ptr<utils::Logger> log, int64_t conn_retry,
                                            int mode, const std::vector<ConOpt>& opts,
                                            base::Clock& clock = base::Clock::Real());
  loadBalance(std::shared_ptr<utils::Logger> log, int64_t conn_retry, int mode,
              std::unique_ptr<LBI> lbi, const std::vector<ConOpt>& opts);
  ~loadBalance();

  base::Result<ConnPick> findWithID(LBParams& p, const std::string& id = "");
  base::Result<SFConn> findWithHandle(const std::string& handle,
                                      connPool::Deadline deadline = std::nullopt);
  base::Result<SFConn> findConn(const std::string& addr, const std::string& log_id,
                                connPool::Deadline deadline = std::nullopt);
  // The outcome of a call to the address. Failed: its connection failed (Refused: the address is
  // set aside); this also ends a discovery's keeping of the address.
  void Failed(const std::string& addr);
  // The peer answered a call (of the operation op of a balanced call, when given), with a result
  // or a transport code of its own.
  void Answered(const std::string& addr, const std::string& op = "") {
    backoff_.Answered(addr, op);
  }
  // A call of the operation op (empty: not a balanced call) to the address missed its deadline,
  // `wait` after it was sent (Missed: the third in a row while others answer sets the address
  // aside for op; in the hash modes misses are not counted); otherwise a ping of the front's own
  // decides whether it answers at all.
  void TimedOut(const std::string& addr, const std::string& op = "",
                std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // How lately a provider must have answered for discovery to keep it (see discovery.h).
  static constexpr std::chrono::seconds kReached{10};
  addrBackoff& backoff() { return backoff_; }
  // (address without the "_TmpNode" marker, whether it carried one)
  std::pair<std::string, bool> tmpNode(const std::string& addr);
  // Load feedback; only the top-K balancer takes it.
  void update(const std::string& svc, const std::string& addr, int32_t code, bool failed,
              int64_t dur_ns, int64_t vcpu);

  connPool& TEST_Pool() { return conns_; }  // tests and probes read the pool through its test peer
  LBI& lbi() { return *lbi_; }
  int mode() const { return mode_; }
  // A failure line of this name, at this address or name, with this error: -1 leaves it out (it
  // is counted); otherwise log it with the count of those left out before it.
  int64_t AdmitLine(std::string_view name, std::string_view where, const base::Status& error);
  // Starts the balancer's own tasks (the top-K probes) once the client is complete.
  void StartTasks();
  // Ends the probes, the cleaner, the pool's tasks and drops the connections. Idempotent.
  void Stop();

 private:
  // Discovery of the balancer: an inserted address takes calls again at once; a provider
  // reached lately keeps a list that an update would empty.
  void Watch(std::shared_ptr<serviceDiscovery> sd);
  // The steps of findWithID; `last` is the last error met.
  FindResult Ask(LBParams& p, base::Status& last);
  std::optional<ConnPick> PreferLocal(const LBParams& p, const std::string& id,
                                      const FindResult& found, base::Status& last);
  std::vector<std::string> AttemptOrder(const LBParams& p, const FindResult& found);
  std::optional<ConnPick> Attempt(const LBParams& p, const std::string& id,
                                  const std::vector<std::string>& order, base::Status& last);
  std::optional<ConnPick> Connect(const LBParams& p, const std::string& id, const std::string& addr,
                                  bool tmp, base::Status& last);

  connPool conns_;
  addrBackoff backoff_;
  std::unique_ptr<addrTrials> trials_;  // over backoff_
  std::atomic<uint64_t> spread_{0};     // turns of set-aside addresses handed on (round robin)
  std::unique_ptr<LBI> lbi_;
  std::shared_ptr<serviceDiscovery> sd_;  // the balancer's discovery; set once built
  std::shared_ptr<utils::Logger> log_;
  const int64_t r_;  // connection attempts per lookup
  const int mode_;
  std::shared_ptr<cleaner> visits_;                 // the idle cleaner over conns_
  base::RepeatLimit lines_{addrBackoff::kLongest};  // failure lines
  topKLB* topk_ = nullptr;                          // lbi_ in mode 4, else null
};

// The IPv4 address and port of a session handle (characters 2 to 9 and 10 to 13, hexadecimal):
// "ContinueCall: invalid handle" for a handle shorter than 13 or with other characters there.
base::Result<std::string> HandleAddr(const std::string& handle);

}  // namespace brask::client
