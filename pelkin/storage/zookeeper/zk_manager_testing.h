#pragma once
// What tests read of a ZkManager beyond its interface (defined in zk_manager.cc, which lets the
// peer in).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pelkin/storage/zookeeper/zk_manager.h"

namespace pelkin::storage::zookeeper {

struct TEST_Peer {
  // The current session's id and password, to expire it from a second handle; none without a
  // handle.
  static std::optional<std::pair<int64_t, std::string>> SessionCredentials(ZkManager& m);
};

}  // namespace pelkin::storage::zookeeper
