#pragma once
// What tests read of a Tarvelzkcli and a TarvelService beyond their interface (defined in
// tarvel_zkcli.cc and tarvel_service.cc, which let the peer in).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tarvel/tarvel_zkcli.h"

namespace tarvel {

class TarvelService;  // tarvel_service.h

struct TEST_Peer {
  // The session's id and password, to expire it from a second handle; none without a handle.
  static std::optional<std::pair<std::int64_t, std::string>> SessionCredentials(
      const Tarvelzkcli& c);
  // The service's ZooKeeper client (null before init) and its created registration node ("" when
  // none).
  static Tarvelzkcli* zkcli(TarvelService& s);
  static std::string registered_path(TarvelService& s);
};

}  // namespace tarvel
