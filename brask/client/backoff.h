#pragma once
// addrBackoff: the addresses whose connection just failed (a dial, a refused or reset
// connection, an unavailable channel). A lookup passes such an address over (tries it only
// after every other candidate) until a trial of its own succeeds or a call to it is answered:
// a caller's call is never the one that finds out whether it is back. The trial runner
// (addrTrials) takes each address once its back-off has ended (TakeDue), dials it in the
// background and reports the outcome (TrialEnded): success clears the address, failure starts
// the next back-off. Back-offs are kFirst after the failure, doubling to kLongest while trials
// fail, so that a restarted provider is back within about kLongest and a dead one costs one
// background dial per kLongest. Failures while a back-off or a trial runs (calls that were in
// flight together) do not lengthen it. A discovery "insert" of an address clears it (Forget).
// At most kMax addresses are kept, and one that no lookup has met for kForget is dropped (no
// more trials for it), so that addresses a peer names cost bounded memory and dials.
//
// Thread-safety: every operation may run on any task (one lock). The clock is injected.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"

namespace brask::client {

class addrBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{500};
  static constexpr std::chrono::milliseconds kLongest{1000};
  static constexpr std::chrono::seconds kForget{60};
  static constexpr std::size_t kMax = 4096;

  explicit addrBackoff(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  void Failed(const std::string& addr);
  // A call to the address was answered, or discovery inserted it anew: it takes calls again.
  void Succeeded(const std::string& addr);
  void Forget(const std::string& addr) { Succeeded(addr); }
  // The address is passed over now (from its failure until a trial or an answer clears it).
  bool PassedOver(const std::string& addr) const;
  // The candidates with the passed-over ones moved behind the others; each group keeps its
  // order, and the passed-over ones come soonest-ending first.
  std::vector<std::string> Order(const std::vector<std::string>& candidates) const;

  // For the trial runner: the addresses whose back-off has ended and that no trial holds; each
  // is held by a trial from now on; at most `max`. Addresses no lookup met for kForget are
  // dropped here.
  std::vector<std::string> TakeDue(std::size_t max);
  // The trial of a held address ended: success clears it, failure starts its next back-off.
  void TrialEnded(const std::string& addr, bool ok);
  // When the next back-off ends (none: nothing waits for a trial).
  std::optional<base::Clock::time_point> NextDue() const;
  // Waits until a back-off ends or a new address fails, at most until `bound`; false once st is
  // stopped.
  bool WaitDue(std::stop_token st, base::Clock::time_point bound);

  // The back-off length the address is in (0 when it is not passed over), and the addresses
  // kept (tests).
  std::chrono::milliseconds Current(const std::string& addr) const;
  std::size_t Size() const;

 private:
  struct Entry {
    base::Clock::time_point until;     // the back-off ends; then a trial may take it
    std::chrono::milliseconds length;  // the back-off's length
    base::Clock::time_point seen;      // a lookup or a failure met it last
    bool trying = false;               // a trial holds it
  };
  void MakeRoomLocked();
  std::optional<base::Clock::time_point> NextDueLocked() const;

  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> m_;  // guarded by mu_ (`seen` changes on reads)
  uint64_t added_ = 0;                      // guarded by mu_; raised by every new address
  std::condition_variable_any cv_;          // signalled with added_
};

}  // namespace brask::client
