#pragma once
// What tests read of a Publisher beyond its interface (defined in rabbit.cc, which lets the peer
// in).
#include "vemor/storage/rabbit.h"

namespace vemor::storage {

struct TEST_Peer {
  // True while a connection is ready for the next publish.
  static bool Connected(const Publisher& p);
};

}  // namespace vemor::storage
