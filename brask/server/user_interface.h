#pragma once
// brask/server/user_interface.h: what a service built on the server implements, and the
// server options.
//
// UserInterface:
//   Init(ToolBox&)  once, on the task that called Run, after the toolbox is built and before
//                   the gRPC server exists; an error stops the start and is Run's result. The
//                   toolbox lives until the process ends; the service may keep a reference.
//   Call(Req&, Span*) for every operation except "ping", on the gRPC request tasks, many at
//                   once: must be thread-safe. Returns a response made with NewRes (a Res that
//                   holds a message) or a failed Status, whose text the caller receives with
//                   gRPC status UNKNOWN. The span is the call's handler span, nullptr while
//                   tracing is off. A Res without a message, or an exception, fails the call
//                   with a fixed text (kNoResponseText / kHandlerThrewText).
//   AnswersAtOnce(ReqData) / CallAtOnce(Req&, Span*): a request that Call would answer at once
//                   without waiting for anything (a refusal for want of capacity) may be
//                   answered on the gRPC task that received it instead of a request task, which
//                   saves the hand-over. AnswersAtOnce is asked first, on gRPC's tasks, for every
//                   request other than "ping": it must be cheap, thread-safe and never block;
//                   true means the pipeline runs there and calls CallAtOnce, which must answer as
//                   Call would have at the moment AnswersAtOnce looked, and not block either.
//                   By default no request is answered at once.
//   Finit()         once, at shutdown on the signal task, after the server stopped taking
//                   calls and the calls in flight ended (at most 10 s); an error is logged as
//                   "srv.Finit failed".
//
// Options: a ServerOption edits the options record; Run applies them in order. `router`
// maps operation names to handlers that replace Call for those names; `rateFallback` answers
// the calls that the rate limiter refuses. Both are absent unless a service sets them.
// OpRouter is safe for concurrent Store and load.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "brask/utils/handler.h"

namespace brask::server {

class ToolBox;

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual base::Status Init(ToolBox& toolbox) = 0;
  virtual base::Result<brask::utils::Res> Call(brask::utils::Req& req,
                                               brask::utils::Span* span) = 0;
  virtual bool AnswersAtOnce(const brask::utils::ReqData&) { return false; }
  virtual base::Result<brask::utils::Res> CallAtOnce(brask::utils::Req& req,
                                                     brask::utils::Span* span) {
    return Call(req, span);
  }
  virtual base::Status Finit() = 0;
};

// An operation handler that replaces UserInterface::Call for one operation name.
using Op = std::function<base::Result<brask::utils::Res>(brask::utils::Req&, brask::utils::Span*,
                                                         ToolBox&)>;

class OpRouter {
 public:
  void Store(const std::string& name, Op op);
  bool load(const std::string& name, Op* out) const;  // false: no handler for the name

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Op> router_;  // guarded by mu_
};

// Answers calls that the rate limiter refused.
class RateInterface {
 public:
  virtual ~RateInterface() = default;
  virtual base::Result<brask::utils::Res> Call(brask::utils::Req& req,
                                               brask::utils::Span* span) = 0;
};

struct options {
  std::shared_ptr<OpRouter> router;             // may be absent
  std::shared_ptr<RateInterface> rateFallback;  // may be absent
};
using ServerOption = std::function<void(options&)>;

ServerOption WithOpRouter(std::shared_ptr<OpRouter> router);
ServerOption WithRateFallback(std::shared_ptr<RateInterface> fallback);

}  // namespace brask::server
