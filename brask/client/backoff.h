#pragma once
// addrBackoff: what a front knows of its addresses' health.
//
// Passed over: an address whose connection just failed (a dial, a refused or reset connection,
// an unavailable channel), or one whose last kSlowInARow calls all ended on their deadline while
// other addresses answered (slow). A lookup passes such an address over (tries it only after
// every other candidate) until a trial of the front's own takes it back or a call to it is
// answered: a caller's call is never the one that finds out whether it is back. The trial runner
// (addrTrials) takes a failed address once its back-off has ended (TakeDue), dials and pings it
// in the background and reports the outcome (TrialEnded); a slow address is taken by a copy of a
// real call of its service (TakeSlowDue), so only an answer in time takes it back. A failed dial
// trial starts the next back-off, doubling from kFirst to kLongest, so that a restarted provider
// is back within about kLongest and a dead one costs one background dial per kLongest; a slow
// address's trials come every kFirst.
// Passed over again before any call to it was answered since a trial took it back, an address
// waits twice as long as the last time before its next trial (kFirst doubling to kLongestOut):
// a provider that accepts connections and fails every call costs ever fewer calls. Only an
// answered call clears that history. Failures while a back-off or a trial runs (calls that were
// in flight together) do not lengthen it. A discovery "insert" of an address ends its back-off
// (Forget) but keeps the history.
// The front also asks when an address last answered (Reached), so that discovery keeps a list
// whose providers were reached lately.
// At most kMax addresses are kept, and one that no lookup or call has met for kForget is dropped
// (no more trials for it), so that addresses a peer names cost bounded memory and dials.
//
// Thread-safety: every operation may run on any task (one lock). The clock is injected.
#include <atomic>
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
  static constexpr std::chrono::milliseconds kLongest{1000};      // failed dial trials
  static constexpr std::chrono::milliseconds kLongestOut{30000};  // passed over again and again
  static constexpr int kSlowInARow = 3;
  static constexpr std::chrono::seconds kForget{60};
  static constexpr std::size_t kMax = 4096;

  explicit addrBackoff(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  // trial false: no trial of the front's own takes it back (only an answer, or discovery).
  void Failed(const std::string& addr, bool trial = true);
  // A call to the address was answered: it takes calls again and its history goes.
  void Succeeded(const std::string& addr);
  // Discovery inserted it anew: it takes calls again; its history stays.
  void Forget(const std::string& addr);
  // A call of the service to the address ended on its own deadline. True when that passed the
  // address over (kSlowInARow in a row, and another address answered since the first of them).
  bool DeadlineEnded(const std::string& addr, const std::string& svc);
  // The address answered a call within the last `within`.
  bool Reached(const std::string& addr, std::chrono::milliseconds within) const;
  // The address is passed over now (from its failure until a trial or an answer clears it).
  bool PassedOver(const std::string& addr) const;
  // The candidates with the passed-over ones moved behind the others; each group keeps its
  // order, and the passed-over ones come soonest-ending first.
  std::vector<std::string> Order(const std::vector<std::string>& candidates) const;

  // For the trial runner: the addresses whose back-off has ended and that no trial holds; each
  // is held by a trial from now on; at most `max`. Addresses no lookup met for kForget are
  // dropped here.
  std::vector<std::string> TakeDue(std::size_t max);
  // A slow address of the service whose back-off has ended, held by a trial from now on (the
  // caller sends it a copy of its call and reports through TrialEnded); empty when none.
  std::string TakeSlowDue(const std::string& svc);
  // The trial of a held address ended: success clears it, failure starts its next back-off.
  void TrialEnded(const std::string& addr, bool ok);
  // When the next back-off ends (none: nothing waits for a trial).
  std::optional<base::Clock::time_point> NextDue() const;
  // Waits until a back-off ends or a new address fails, at most until `bound`; false once st is
  // stopped.
  bool WaitDue(std::stop_token st, base::Clock::time_point bound);
  // Wakes WaitDue (new work for the trial runner).
  void Wake();

  // The back-off length the address is in (0 when it is not passed over), and the addresses
  // kept (tests).
  std::chrono::milliseconds Current(const std::string& addr) const;
  std::size_t Size() const;

 private:
  struct Entry {
    base::Clock::time_point until{};      // the back-off ends; then a trial may take it
    std::chrono::milliseconds length{0};  // the back-off's length
    base::Clock::time_point seen{};       // a lookup, a call or a failure met it last
    bool passed = false;                  // passed over now
    bool trying = false;                  // a trial holds it
    bool slow = false;                    // passed over for calls that ended on their deadline
    bool untried = false;                 // no trial takes it back
    int level = 0;                        // trials that took it back since its last answer
    std::string svc;                      // slow: the service whose calls were slow
    int deadlines = 0;                    // calls in a row that ended on their deadline
    uint64_t answers_then = 0;            // answers_ as the first of them ended
    std::optional<base::Clock::time_point> answered;  // its last answered call
  };
  Entry& EntryLocked(const std::string& addr, base::Clock::time_point now);
  void PassOverLocked(Entry& e, base::Clock::time_point now);
  void SetSlowLocked(Entry& e, bool slow);
  void MakeRoomLocked();
  std::optional<base::Clock::time_point> NextDueLocked() const;

  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> m_;  // guarded by mu_ (`seen` changes on reads)
  uint64_t added_ = 0;                      // guarded by mu_; raised by every new address
  uint64_t answers_ = 0;                    // guarded by mu_; answered calls
  std::atomic<int> slow_{0};                // entries with slow set (written under mu_)
  std::condition_variable_any cv_;          // signalled with added_
};

}  // namespace brask::client
