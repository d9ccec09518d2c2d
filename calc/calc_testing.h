#pragma once
// What tests and benchmarks read of a Client beyond its interface (defined in calc.cc, which lets
// the peer in).
#include <chrono>
#include <cstddef>
#include <memory>

#include "calc/calc.h"

namespace calc {

struct TEST_Peer {
  // The current queue (null before the core starts or while it is off), the number of producers
  // and the send time-out in force.
  static std::shared_ptr<Queue> queue(Client& c);
  static std::size_t producers(Client& c);
  static std::chrono::nanoseconds timeout(Client& c);
};

}  // namespace calc
