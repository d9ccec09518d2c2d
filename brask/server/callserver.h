#pragma once
// brask/server/callserver.h: the per-call pipeline behind "/utils.BraskCall/call".
//
// Call counts the call, opens the call span (continuing the caller's "t", else a new trace),
// wraps the request, sets "PeerAddr" to the caller's transport address
// (replacing what the caller sent), gives the call a session handle when it has none, applies
// the rate limiter, answers "ping" itself, hands every other operation to the operation router
// or the service's UserInterface::Call with a child of the call span, fills the framework's
// fields into the response (handle, the call span's Meta as trace text, the server's own
// "PeerAddr"), logs "record call perf" and ends (and mostly flushes) the call span.
// This file has no gRPC dependency; the gRPC service (server.cc) calls it.
//
// Calls in progress are counted in the ToolBox's callsInFlight.
// Thread-safety: Call runs on many request tasks at once; the callserver is read-only after
// construction. Nothing here blocks except the handler.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/server/user_interface.h"
#include "brask/utils/messages.h"

namespace brask::server {

class ToolBox;

// The server's own trace identity.
struct TraceMeta {
  std::string ip;
  int port = 0;
  std::string serviceName;
};

// "request traffic exceeds limit,and rateFallback not defined"
const base::Status& rateLimiterErr();
// Texts of a handler that broke its contract.
inline constexpr char kNoResponseText[] = "internal error: the handler returned no response";
inline constexpr char kHandlerThrewText[] = "internal error: the handler failed";
// Text of a call that found every request task busy and the queue full.
inline constexpr char kBusyText[] = "server busy: every request task is in use, try again later";

class callserver {
 public:
  callserver(ToolBox& tool, UserInterface& ui, TraceMeta tm, std::shared_ptr<const options> opts);

  // peer: the caller's address ("ip:port", "" when unknown). req is the received message
  // (changed in place); on success *res is the response to send, otherwise the returned
  // failure is the call's error. at_once: the handler is the service's CallAtOnce (the call
  // runs where it arrived, after AnswersAtOnce said so); every other step is the same.
  base::Status Call(const std::string& peer, brask::utils::ReqData* req, brask::utils::ResData* res,
                    bool at_once = false);

  // Whether the service answers the request at once (UserInterface::AnswersAtOnce), so that the
  // call may run on the task that received it. Never for an operation of the router, nor while
  // a rate fallback may answer instead (either may wait). Cheap; never blocks.
  bool AnswersAtOnce(const brask::utils::ReqData& req) const;

  // A call that no request task could take: counted and logged ("record call perf", duration 0)
  // as any failed call, then failed with kBusyText. No handler runs and nothing blocks.
  base::Status Refuse(const std::string& peer, const brask::utils::ReqData& req);

 private:
  ToolBox& tool_;
  UserInterface& ui_;
  const TraceMeta tm_;
  const std::shared_ptr<const options> opts_;
  const std::string own_addr_;  // "ip:port" of this server
};

// "ipv4:1.2.3.4:5" / "ipv6:[::1]:5" (also percent-encoded) -> "1.2.3.4:5" / "[::1]:5".
std::string PeerFromGrpc(const std::string& grpc_peer);

}  // namespace brask::server
