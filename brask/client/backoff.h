#pragma once
// addrBackoff: the addresses whose dial or call just failed. A lookup passes such an address over
// (tries it only after every other candidate) for a back-off of 1 s after its first failure,
// doubling with each failure after a back-off ended, up to 30 s; the first success clears it.
// Failures while a back-off runs (calls that were in flight together) do not lengthen it. At
// most kMax addresses are kept: entries idle for twice the longest back-off go first, then the
// ones whose back-off ends soonest, so that addresses a peer names cost bounded memory.
//
// Thread-safety: every operation may run on any task (one lock). The clock is injected.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace brask::client {

class addrBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{30000};
  static constexpr std::size_t kMax = 4096;

  explicit addrBackoff(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  void Failed(const std::string& addr);
  void Succeeded(const std::string& addr);
  // The address is in its back-off now.
  bool PassedOver(const std::string& addr) const;
  // The candidates with those in their back-off moved behind the others; each group keeps its
  // order, and the passed-over ones come soonest-ending first.
  std::vector<std::string> Order(const std::vector<std::string>& candidates) const;
  // The back-off the address is in now (0 when none), and the addresses kept (tests).
  std::chrono::milliseconds Current(const std::string& addr) const;
  std::size_t Size() const;

 private:
  struct Entry {
    base::Clock::time_point until;     // the back-off ends
    std::chrono::milliseconds length;  // the back-off's length
  };
  void MakeRoomLocked(base::Clock::time_point now);

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> m_;  // guarded by mu_
};

}  // namespace brask::client
