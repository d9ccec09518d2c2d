#pragma once
// What tests read of a Detector beyond its interface (defined in deadlock.cc, which lets the peer
// in).
#include <chrono>
#include <cstddef>

#include "vemor/catch/deadlock.h"

namespace vemor::catching {

struct TEST_Peer {
  // The period in force; the entries in the table; the ticks handled and the records filed so
  // far.
  static std::chrono::seconds period(const Detector& d);
  static std::size_t InFlight(const Detector& d);
  static int Ticks(const Detector& d);
  static int Records(const Detector& d);
};

}  // namespace vemor::catching
