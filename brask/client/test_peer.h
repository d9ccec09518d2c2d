#pragma once
// What the client's tests and probes read of a pool, a back-off table and a breaker beyond their
// interface (defined beside each class's own code, which lets the peer in).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "brask/client/backoff.h"
#include "brask/client/circuit.h"
#include "brask/client/conn_pool.h"

namespace brask::client {

struct TEST_Peer {
  // Connections dialled so far, held for the address, and the addresses the table holds; the
  // connections the pool keeps to (its bound), and those it holds now.
  static int64_t Dials(const connPool& p);
  static int64_t Size(const connPool& p, const std::string& addr);
  static std::size_t Entries(const connPool& p);
  static int64_t Bound(const connPool& p);
  static int64_t Held(const connPool& p);

  // The length of the address's wait (0 when it is in use), the addresses kept, and the
  // operations' states and last answers kept.
  static std::chrono::milliseconds Current(const addrBackoff& b, const std::string& addr);
  static std::size_t Size(const addrBackoff& b);
  static std::size_t OpsKept(const addrBackoff& b);
  // When the address (for op) is tried again, and when the next wait of an address ends (none:
  // it is not waiting, or nothing waits for a trial).
  static std::optional<base::Clock::time_point> WaitEnds(const addrBackoff& b,
                                                         const std::string& addr);
  static std::optional<base::Clock::time_point> WaitEnds(const addrBackoff& b,
                                                         const std::string& addr,
                                                         const std::string& op);
  static std::optional<base::Clock::time_point> NextDue(const addrBackoff& b);
  // Trials of set-aside addresses that have ended so far, answered or not.
  static uint64_t TrialsEnded(const addrBackoff& b);

  // Waits until the monitor has taken every report queued so far; while the lock returned is
  // held the monitor takes no report.
  static void Drain(CircuitBreaker& b);
  static std::unique_lock<std::mutex> HoldReports(CircuitBreaker& b);
};

}  // namespace brask::client
