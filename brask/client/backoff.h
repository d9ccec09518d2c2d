#pragma once
// addrBackoff: what a front knows of its addresses' health, as states and moves.
//
// Each address is in one AddrState, and each address and operation whose calls missed there in
// one OpState. Calls go to an address that is set aside (or set aside for the call's operation)
// only after every other candidate. An event moves a state as the two tables say; "wait" is
// when it is tried again (its back-off's end), "—" is no move. Level: the trials that took the
// address back since a call to it was last answered.
//
// Address:    | kInUse                  | kSetAside                  | kOnTrial
// ------------+-------------------------+----------------------------+-------------------------
// Answered    | kInUse                  | kInUse, level 0            | kInUse, level 0
// Refused     | kSetAside, wait kFirst  | kSetAside; after the wait's| —  (its trial decides)
//             | ×2^level (past          | end the wait is doubled,   |
//             | kLongestDoubled:        | at most kLongest; before   |
//             | kLongestOut)            | it: — (in flight together) |
// Missed      | — (the front pings it;  | —                          | —
//             | no answer = Refused)    |                            |
// Wait's end  | —                       | kOnTrial (TakeDue: a dial  | —
//             |                         | and a "ping" of its own) * |
// TrialAnswer | —                       | —                          | kInUse, level + 1
// TrialRefuse | —                       | —                          | kSetAside, wait doubled,
//             |                         |                            | at most kLongest
// Forget      | kInUse                  | kInUse (level kept)        | kInUse (level kept)
//   * In a front without trials of its own (a remote balancer names its addresses) an address
//     stays kSetAside until a call to it is answered; in any front, callers' lookups dial a
//     set-aside address at most once per wait between them (MayDial).
//
// Operation:  | kInUse (n misses)       | kSetAside                  | kOnTrial
// ------------+-------------------------+----------------------------+-------------------------
// Answered    | kInUse (0)              | kInUse (0)                 | kInUse (0)
// Missed      | kInUse (n + 1); the     | —  (calls in flight        | its trial's own miss:
//             | kMissesInARow-th while  | together)                  | kSetAside, wait doubled,
//             | others answered the op  |                            | at most kLongestSlow; an
//             | since the first:        |                            | older call's: —
//             | kSetAside, wait kFirst  |                            |
// Wait's end  | —                       | kOnTrial: the next call of | its call's deadline passed
//             |                         | the op whose first         | untold: kSetAside, its wait
//             |                         | candidate it is (Order)    | ended (the next call is it)
// Refused, Forget at the address, or not met for kForget: the operation's state goes (kInUse).
//
// So a provider slow on one operation (its ping answers) costs kMissesInARow failed calls, then
// one failed call per trial: trials at kFirst, 2 kFirst, ... kLongestSlow after each other, and
// it is back within kLongestSlow of its stall's end. A provider that stops answering altogether
// fails the front's ping and is set aside as a whole: its trials are the front's own, which no
// caller pays for. Nothing is sent to a provider that a caller did not ask for, except the
// front's "ping", which a framework server answers where it arrives.
//
// Memory: at most kMax addresses (the one met longest ago goes first), kOpsPerAddr operations
// per address and kOps operations' last answers per front (the one met longest ago goes); an
// address or operation no lookup or call met for kForget is dropped.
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
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace brask::client {

class addrBackoff {
 public:
  // The constants, with their defaults.
  static constexpr std::chrono::milliseconds kFirst{500};     // the first wait
  static constexpr std::chrono::milliseconds kLongest{1000};  // refused trials: the longest wait
  // Set aside again after a trial took it back, before any call was answered: the waits double
  // up to kLongestDoubled, then kLongestOut (a provider that fails every call it accepts).
  static constexpr std::chrono::milliseconds kLongestDoubled{16000};
  static constexpr std::chrono::milliseconds kLongestOut{120000};
  static constexpr std::chrono::milliseconds kLongestSlow{8000};  // an operation's longest wait
  static constexpr int kMissesInARow = 3;                         // misses that set an op aside
  static constexpr std::chrono::seconds kForget{60};              // not met that long: dropped
  static constexpr std::size_t kMax = 4096;                       // addresses kept
  static constexpr std::size_t kOpsPerAddr = 64;  // operations with misses kept per address
  static constexpr std::size_t kOps = 1024;       // operations whose last answer is kept

  enum class AddrState { kInUse, kSetAside, kOnTrial };
  enum class OpState { kInUse, kSetAside, kOnTrial };

  // trials false: the front has no trials of its own (TakeDue hands out nothing).
  explicit addrBackoff(base::Clock& clock = base::Clock::Real(), bool trials = true)
      : clock_(clock), trials_(trials) {}

  // Events.
  // Refused: a dial, or a call's connection, failed (refused, reset, unavailable).
  void Refused(const std::string& addr);
  // Answered: the peer answered a call (of the operation op of a balanced call, when given),
  // with a result or with a transport code of its own.
  void Answered(const std::string& addr, const std::string& op = "");
  // Forget: discovery inserted the address anew.
  void Forget(const std::string& addr);
  // Missed: a call of op ended on its deadline unanswered, `wait` (its time-out) after it was
  // sent. True when it set the address aside for op.
  bool Missed(const std::string& addr, const std::string& op,
              std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // TrialEnded: the trial of an address that TakeDue handed out ended (its ping answered or not).
  void TrialEnded(const std::string& addr, bool answered);

  // States.
  AddrState State(const std::string& addr) const;
  OpState State(const std::string& addr, const std::string& op) const;
  // Calls go to it last: kSetAside or kOnTrial.
  bool SetAside(const std::string& addr) const;
  bool SetAside(const std::string& addr, const std::string& op) const;
  // Of `addrs`, those neither set aside nor set aside for op, each once and in their order (one
  // pass under the lock: a ring of thousands of addresses costs a lookup each).
  std::vector<std::string> InUseOf(const std::vector<std::string>& addrs,
                                   const std::string& op) const;
  friend struct TEST_Peer;  // tests read its table and waits (test_peer.h)
  // The address answered a call within the last `within` (discovery keeps such providers).
  bool Reached(const std::string& addr, std::chrono::milliseconds within) const;

  // Lookups.
  // The candidates for a call of op, those set aside (for op) behind the others; each group
  // keeps its order, the set-aside ones soonest-ending first. When the first candidate is set
  // aside for op and its wait has ended, this call is its trial (kOnTrial): it stays first, held
  // until `hold` (the call's deadline) or the call's outcome.
  std::vector<std::string> Order(const std::vector<std::string>& candidates,
                                 const std::string& op = "",
                                 std::optional<base::Clock::time_point> hold = std::nullopt);
  // A caller's lookup may dial the address: it is in use, or no caller dialled it since its
  // wait began (then this call is that dial).
  bool MayDial(const std::string& addr);

  // The trial runner.
  // The addresses whose wait has ended, now kOnTrial, at most `max`; each until TrialEnded.
  // Also drops what was not met for kForget.
  std::vector<std::string> TakeDue(std::size_t max);
  // Waits until a wait ends or an address is set aside, at most until `bound`; false once st is
  // stopped.
  bool WaitDue(std::stop_token st, base::Clock::time_point bound);
  void Wake();

 private:
  struct Op {
    OpState state = OpState::kInUse;
    int misses = 0;                        // kInUse: misses in a row
    uint64_t answers_then = 0;             // the op's last answer as the first of them was told
    base::Clock::time_point until{};       // kSetAside: its wait ends
    std::chrono::milliseconds length{0};   // its wait's length
    base::Clock::time_point trial_from{};  // kOnTrial: its trial call went then ...
    base::Clock::time_point held{};        // ... and is held until then
    base::Clock::time_point seen{};
  };
  struct Entry {
    AddrState state = AddrState::kInUse;
    base::Clock::time_point until{};      // kSetAside: its wait ends
    std::chrono::milliseconds length{0};  // its wait's length
    base::Clock::time_point seen{};       // a lookup, a call or a failure met it last
    base::Clock::time_point dialed{};     // set aside: a caller's lookup dialled it last
    int level = 0;
    std::map<std::string, Op> ops;
    std::optional<base::Clock::time_point> answered;  // its last answered call
  };
  struct OpAnswer {
    uint64_t seq = 0;  // the front's answer count at its last answer
    base::Clock::time_point seen{};
  };
  Entry& EntryLocked(const std::string& addr, base::Clock::time_point now);
  Op* OpLocked(Entry& e, const std::string& op, base::Clock::time_point now);
  const Op* FindOpLocked(const std::string& addr, const std::string& op) const;
  void SetAsideLocked(Entry& e, base::Clock::time_point now);
  void SweepLocked(base::Clock::time_point now);
  std::optional<base::Clock::time_point> NextDueLocked() const;
  uint64_t LastAnswerLocked(const std::string& op) const;

  base::Clock& clock_;
  const bool trials_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Entry> m_;  // guarded by mu_ (`seen` changes on reads)
  std::map<std::string, OpAnswer> last_;              // guarded by mu_; per operation
  uint64_t answers_ = 0;             // guarded by mu_; answered calls of an operation
  uint64_t trials_ended_ = 0;        // guarded by mu_; trials that ended, whatever their outcome
  uint64_t added_ = 0;               // guarded by mu_; raised by every set-aside address
  base::Clock::time_point swept_{};  // guarded by mu_
  std::condition_variable_any cv_;   // signalled with added_
};

}  // namespace brask::client
