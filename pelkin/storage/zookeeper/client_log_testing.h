#pragma once
// What tests read of a ClientLog beyond its interface (defined in client_log.cc, which lets the
// peer in).
#include <cstdint>

#include "pelkin/storage/zookeeper/client_log.h"

namespace pelkin::storage::zookeeper {

struct TEST_Peer {
  // How many messages the client gave.
  static uint64_t Seen(const ClientLog& log);
};

}  // namespace pelkin::storage::zookeeper
