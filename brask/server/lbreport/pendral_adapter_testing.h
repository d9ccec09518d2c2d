#pragma once
// What tests read of a pendralAdapter beyond its interface (defined in pendral_adapter.cc, which
// lets the peer in).
#include <chrono>
#include <memory>
#include <vector>

#include "brask/server/lbreport/pendral_adapter.h"

namespace brask::server {

struct TEST_PendralPeer {
  // The time-out in force, the address detectors, and the balancer client (null before Init).
  static std::chrono::nanoseconds timeout(const pendralAdapter& a);
  static const std::vector<std::shared_ptr<detector>>& detectors(const pendralAdapter& a);
  static client::Client* client(const pendralAdapter& a);
};

}  // namespace brask::server
