#pragma once
// What tests read of a pendralAdapter beyond its interface (defined in pendral_adapter.cc, which
// lets the peer in).
#include "brask/server/lbreport/pendral_adapter.h"

namespace brask::server {

struct TEST_PendralPeer {
  // The balancer client (null before Init): its trials of set-aside addresses show no other way.
  static client::Client* client(const pendralAdapter& a);
};

}  // namespace brask::server
