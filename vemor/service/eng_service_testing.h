#pragma once
// What tests read of an EngService beyond its interface (defined in eng_service.cc, which lets
// the peer in).
#include <map>

#include "vemor/service/eng_service.h"

namespace vemor::service {

struct TEST_Peer {
  // What the plug-in registered: its user actions, and whether it gave an init.
  static const std::map<int, instance::ActionUser>& usr_actions(const EngService& e);
  static bool has_init(const EngService& e);
};

}  // namespace vemor::service
