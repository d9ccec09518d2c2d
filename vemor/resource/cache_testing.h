#pragma once
// What tests read of a Cache beyond its interface (defined in cache.cc, which lets the peer in).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vemor/resource/cache.h"

namespace vemor::resource {

struct TEST_Peer {
  // The frequency nodes in order, each with its keys front to back; the hit count; one ageing
  // pass run on the caller's task; the passes run so far.
  static std::vector<std::pair<uint64_t, std::vector<std::string>>> Nodes(Cache& c);
  static uint64_t refs(Cache& c);
  static void AgeNow(Cache& c);
  static int ageing_passes(const Cache& c);
};

}  // namespace vemor::resource
