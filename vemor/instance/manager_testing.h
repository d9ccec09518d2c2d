#pragma once
// What tests read of a Manager beyond its interface (defined in manager.cc, which lets the peer
// in).
#include <cstddef>

#include "vemor/instance/manager.h"

namespace vemor::instance {

struct TEST_Peer {
  // Records in the pool; free records; the release queue's capacity; records given up on and not
  // back yet; records given up on by Fini.
  static std::size_t size(const Manager& m);
  static std::size_t free_count(const Manager& m);
  static std::size_t release_queue_capacity(const Manager& m);
  static std::size_t stuck_count(const Manager& m);
  static std::size_t abandoned_count(const Manager& m);
};

}  // namespace vemor::instance
