#pragma once
// What tests read of a SessionManager and a QpsLimiter beyond their interface (defined in
// session_manager.cc and qps_limiter.cc, which let the peer in).
#include <cstdint>

#include "brask/server/session/qps_limiter.h"
#include "brask/server/session/session_manager.h"

namespace brask::server {

struct TEST_Peer {
  // The licences the last report asked for, and the completed expiry rounds and report ticks.
  static int32_t ExpectMaxLic(const SessionManager& s);
  static uint64_t expiry_rounds(const SessionManager& s);
  static uint64_t report_ticks(const SessionManager& s);
  // Calls counted in the current interval (refused ones too), and the reset task's ticks.
  static int32_t current_req_count(const QpsLimiter& l);
  static uint64_t resets(const QpsLimiter& l);
};

}  // namespace brask::server
