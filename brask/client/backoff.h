#pragma once
// addrBackoff: what a front knows of its addresses' health.
//
// Passed over: an address whose connection just failed (a dial, a refused or reset connection,
// an unavailable channel). A lookup passes such an address over (tries it only after every other
// candidate) until a trial of the front's own takes it back or a call to it is answered. The
// trial runner (addrTrials) takes a failed address once its back-off has ended (TakeDue), dials
// and pings it in the background and reports the outcome (TrialEnded). A failed dial trial starts
// the next back-off, doubling from kFirst to kLongest, so that a restarted provider is back within
// about kLongest and a dead one costs one background dial per kLongest. A caller's lookup dials a
// passed-over address at most once per back-off period (MayDial), whatever the number of callers.
// Passed over again before any call to it was answered since a trial took it back, an address
// waits twice as long as the last time before its next trial (kFirst doubling to
// kLongestDoubled, then kLongestOut): a provider that accepts connections and fails every call
// costs ever fewer calls, at most one per kLongestOut in the end. Only an
// answered call clears that history. Failures while a back-off or a trial runs (calls that were
// in flight together) do not lengthen it. A discovery "insert" of an address ends its back-off
// (Forget) but keeps the history.
// Slow on an operation: kSlowInARow calls of one operation in a row at one address ended on their
// deadline while other addresses answered that operation. Calls of that operation pass the
// address over (its other operations are not concerned). From then on the front probes it every
// kProbeEvery (TakeProbes, at most kProbesAtOnce of them running): a "ping" naming the operation,
// which a provider answers from that operation's own path and which changes nothing there. The
// first probe answered within the missed calls' time-out takes it back (ProbeEnded), and no
// caller's call goes to it meanwhile. A provider that answers such a probe as a plain ping (one
// that does not know them), or that turns slow on the operation again before any call of it was
// answered since a probe took it back (its probes do not tell), is tried by callers' own calls
// instead: once its back-off ends (kFirst
// doubling to kLongestSlow) one caller's call of the operation that the address is the first
// choice of goes to it (Order holds that trial), and only an answer in time takes it back.
// Nothing is sent to it that a caller did not ask for.
// The front also asks when an address last answered (Reached), so that discovery keeps a list
// whose providers were reached lately.
// At most kMax addresses are kept, and one that no lookup or call has met for kForget is dropped
// (no more trials for it), so that addresses a peer names cost bounded memory and dials; at most
// kOps operations are watched for slowness, kOps per address.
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
  static constexpr std::chrono::milliseconds kLongest{1000};          // failed dial trials
  static constexpr std::chrono::milliseconds kLongestDoubled{16000};  // passed over again and again
  static constexpr std::chrono::milliseconds kLongestOut{120000};     // ... and once more
  static constexpr std::chrono::milliseconds kLongestSlow{8000};      // slow on an operation
  static constexpr int kSlowInARow = 3;
  static constexpr std::chrono::milliseconds kProbeEvery{500};     // slow: between its probes
  static constexpr std::chrono::milliseconds kProbeShortest{100};  // a probe's time at least
  static constexpr int kProbesAtOnce = 2;                          // per address and operation
  static constexpr std::chrono::seconds kForget{60};
  static constexpr std::size_t kMax = 4096;
  static constexpr std::size_t kOps = 256;

  explicit addrBackoff(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  // trial false: no trial of the front's own takes it back (only an answer, or discovery).
  void Failed(const std::string& addr, bool trial = true);
  // A call (of the operation op, when given) to the address was answered: it takes calls again
  // and its history goes.
  void Succeeded(const std::string& addr, const std::string& op = "");
  // Discovery inserted it anew: it takes calls again; its history stays.
  void Forget(const std::string& addr);
  // A call of the operation to the address ended on its own deadline, `wait` (its time-out) after
  // it was sent. True when that made the address slow on it (kSlowInARow in a row, and another
  // address answered the operation since the first of them). A call that held the address's
  // trial starts its next back-off.
  bool DeadlineEnded(const std::string& addr, const std::string& op,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // The address answered a call within the last `within`.
  bool Reached(const std::string& addr, std::chrono::milliseconds within) const;
  // The address is passed over now (from its failure until a trial or an answer clears it).
  bool PassedOver(const std::string& addr) const;
  // The address is slow on the operation now.
  bool Slow(const std::string& addr, const std::string& op) const;
  // The candidates for a call of op with the passed-over ones (and those slow on op) moved
  // behind the others; each group keeps its order, and the passed-over ones come soonest-ending
  // first. When the first candidate is slow on op and its back-off has ended, this call is its
  // trial: it stays first, held until `hold` (the call's deadline) or until the call's outcome.
  std::vector<std::string> Order(const std::vector<std::string>& candidates,
                                 const std::string& op = "",
                                 std::optional<base::Clock::time_point> hold = std::nullopt);
  // A caller's lookup may dial the address: it is not passed over, or no caller dialled it
  // since its back-off period began (then this call is that dial).
  bool MayDial(const std::string& addr);

  // A probe of a slow operation: where, which, and how long its answer may take (the time-out of
  // the calls that missed, at least kProbeShortest, at most kLongestSlow).
  struct Probe {
    std::string addr;
    std::string op;
    std::chrono::milliseconds wait;
  };
  // kAnswered: answered from the operation's path in time; kUnanswered: no answer in time (or
  // none at all); kPlainPing: answered as a plain ping, by a provider that does not know probes.
  enum class ProbeOutcome { kAnswered, kUnanswered, kPlainPing };
  // For the probe runner: the probes due now, at most `max`; each runs until ProbeEnded.
  std::vector<Probe> TakeProbes(std::size_t max);
  void ProbeEnded(const Probe& p, ProbeOutcome outcome);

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
  // Wakes WaitDue (new work for the trial runner).
  void Wake();

  // The back-off length the address is in (0 when it is not passed over), and the addresses
  // kept (tests).
  std::chrono::milliseconds Current(const std::string& addr) const;
  std::size_t Size() const;

 private:
  // One operation's calls at one address.
  struct OpMiss {
    int deadlines = 0;                    // calls in a row that ended on their deadline
    uint64_t answers_then = 0;            // the operation's answers as the first of them ended
    bool slow = false;                    // calls of the operation pass the address over
    base::Clock::time_point until{};      // slow: then a caller's call may be its trial
    std::chrono::milliseconds length{0};  // slow: the back-off's length
    std::optional<base::Clock::time_point> held;  // a caller's call is its trial until then
    std::chrono::milliseconds wait{0};            // the time-out of the calls that missed
    bool probed = true;                           // slow: probes take it back, not callers' calls
    bool probe_took_back = false;                 // since then no call of it was answered
    base::Clock::time_point next_probe{};         // slow and probed: the next probe goes then
    int probing = 0;                              // its probes running now
  };
  struct Entry {
    base::Clock::time_point until{};      // the back-off ends; then a trial may take it
    std::chrono::milliseconds length{0};  // the back-off's length
    base::Clock::time_point seen{};       // a lookup, a call or a failure met it last
    base::Clock::time_point dialed{};     // passed over: a caller's lookup dialled it last
    bool passed = false;                  // passed over now
    bool trying = false;                  // a trial holds it
    bool untried = false;                 // no trial takes it back
    int level = 0;                        // trials that took it back since its last answer
    std::map<std::string, OpMiss> ops;    // operations whose calls ended on their deadline
    std::optional<base::Clock::time_point> answered;  // its last answered call
  };
  Entry& EntryLocked(const std::string& addr, base::Clock::time_point now);
  void PassOverLocked(Entry& e, base::Clock::time_point now);
  bool SlowLocked(const Entry& e, const std::string& op) const;
  void MakeRoomLocked();
  std::optional<base::Clock::time_point> NextDueLocked() const;
  static std::optional<base::Clock::time_point> TrialDueLocked(const Entry& e);

  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> m_;      // guarded by mu_ (`seen` changes on reads)
  uint64_t added_ = 0;                          // guarded by mu_; raised by every new address
  uint64_t answers_ = 0;                        // guarded by mu_; answered calls
  std::map<std::string, uint64_t> op_answers_;  // guarded by mu_; answered calls per operation
  std::condition_variable_any cv_;              // signalled with added_
};

}  // namespace brask::client
