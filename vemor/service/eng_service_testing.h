#pragma once
// What tests read of an EngService beyond its interface (defined in eng_service.cc, which lets
// the peer in).
#include <map>
#include <string>

#include "vemor/service/eng_service.h"

namespace vemor::service {

struct TEST_Peer {
  // What the plug-in registered: its version, its user actions, and whether it gave an init.
  static const std::string& usr_version(const EngService& e);
  static const std::map<int, instance::ActionUser>& usr_actions(const EngService& e);
  static bool has_init(const EngService& e);
};

}  // namespace vemor::service
