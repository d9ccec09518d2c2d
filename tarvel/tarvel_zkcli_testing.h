#pragma once
// What tests read of a Tarvelzkcli beyond its interface (defined in tarvel_zkcli.cc, which lets
// the peer in).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tarvel/tarvel_zkcli.h"

namespace tarvel {

struct TEST_Peer {
  // The session's id and password, to expire it from a second handle; none without a handle.
  static std::optional<std::pair<std::int64_t, std::string>> SessionCredentials(
      const Tarvelzkcli& c);
};

}  // namespace tarvel
