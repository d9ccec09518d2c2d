/*
 * Runs one call from the received message to the finished response. Call counts it, opens its
 * span, settles the session handle, asks the rate limiter, picks a handler and fills the
 * framework's fields into the response. Guarded wraps each handler, so exceptions and missing
 * responses come back as failures. AnswersAtOnce is asked beforehand, and its answer reaches Call
 * as at_once; Refuse stands in for Call when no task is free. Scope guards undo the count and end
 * the span on each return path.
 */
#include "brask/server/callserver.h"

#include <chrono>
#include <exception>
#include <string_view>

#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/server/vcpu/vcpu.h"
#include "brask/server/metrics/window.h"
#include "brask/utils/logger.h"
#include "brask/utils/trace.h"

namespace brask::server {
namespace {

// Runs a handler; a broken contract (no message, an exception) becomes a failure.
template <typename F>
base::Result<utils::Res> Guarded(utils::Logger* log, const std::string& op, F&& f) {
  try {
    base::Result<utils::Res> r = f();
    // A successful result without a message would be dereferenced later in Call, so it is turned
    // into a failure here.
    if (r.ok() && r->GetRes() == nullptr) {
      if (log) log->Errorw("handler returned neither response nor error", "op", op);
      return base::Status(kNoResponseText);
    }
    return r;
  } catch (const std::exception& e) {
    if (log) log->Errorw("handler threw", "op", op, "error", e.what());
  } catch (...) {
    if (log) log->Errorw("handler threw", "op", op, "error", "unknown exception");
  }
  return base::Status(kHandlerThrewText);
}

}  // namespace

const base::Status& rateLimiterErr() {
  static const base::Status* e =
      new base::Status("request traffic exceeds limit,and rateFallback not defined");
  return *e;
}

void OpRouter::Store(const std::string& name, Op op) {
  std::unique_lock lk(mu_);
  router_[name] = std::move(op);
}

// Copies the operation out under the shared lock, so the handler runs without it and a Store
// meanwhile does not affect that run. *out is untouched when the name is unknown.
bool OpRouter::load(const std::string& name, Op* out) const {
  std::shared_lock lk(mu_);
  auto it = router_.find(name);
  if (it == router_.end()) return false;
  *out = it->second;
  return true;
}

ServerOption WithOpRouter(std::shared_ptr<OpRouter> router) {
  return [router = std::move(router)](options& o) { o.router = router; };
}
ServerOption WithRateFallback(std::shared_ptr<RateInterface> fallback) {
  return [fallback = std::move(fallback)](options& o) { o.rateFallback = fallback; };
}

// Null opts become default options, so opts_ can be dereferenced without a check. own_addr_ is
// built once, so the NetManager must know its address and port by now.
callserver::callserver(ToolBox& tool, UserInterface& ui, TraceMeta tm,
                       std::shared_ptr<const options> opts)
    : tool_(tool),
      ui_(ui),
      tm_(std::move(tm)),
      opts_(opts ? std::move(opts) : std::make_shared<const options>()),
      own_addr_(tool.NetManager.GetIp() + ":" + std::to_string(tool.NetManager.GetPort())) {}

bool callserver::AnswersAtOnce(const utils::ReqData& request) const {
  // A ping is answered inside Call without the service, so the service is not asked about it.
  if (opts_->rateFallback || request.Op == "ping") return false;
  Op routed;
  if (opts_->router && opts_->router->load(request.Op, &routed)) return false;
  return ui_.AnswersAtOnce(request);
}

base::Status callserver::Call(const std::string& peer, utils::ReqData* request, utils::ResData* out,
                              bool at_once) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t>& in_flight = *tool_.callsInFlight;
  // Relaxed order is enough for a plain counter that publishes no other data.
  in_flight.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int64_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{in_flight};
  // The call span continues the caller's trace ("t" of the session) or starts a new one; it is
  // ended on every way out, and flushed except for the balancer's operations and "ping". The
  // closer is declared after `leave`, so it runs before the call stops counting.
  std::string_view meta = request->S ? std::string_view(request->S->T) : std::string_view();
  std::unique_ptr<utils::Span> call_span =
      utils::FromMeta(meta, tm_.ip, tm_.port, tm_.serviceName, 2);
  // Covers both a missing session and trace text that yields no span. The later checks of
  // call_span allow for none at all.
  if (!call_span) call_span = utils::NewSpan(2);
  if (call_span) call_span->WithName(request->Op).Start().WithRpcCallType();
  const bool flush =
      request->Op != "getServer" && request->Op != "setServer" && request->Op != "ping";
  struct CloseSpan {
    utils::Span* span;
    bool flush;
    ~CloseSpan() {
      if (!span) return;
      span->End();
      if (flush) span->Flush();
    }
  } close_span{call_span.get(), flush};
  // Declared after close_span and therefore destroyed before it: the handler's span is gone by the
  // time the call span ends.
  std::unique_ptr<utils::Span> handler_span;
  utils::Span* span = nullptr;  // the handler's span
  utils::Logger* log = tool_.Log.get();

  utils::Req req = NewReqEx(request);
  req.AppendSession(std::string(utils::kPeerAddr), peer);
  std::string handle = req.Handle();
  // A generated handle is written into the request as well, so the handler sees the same one that
  // the log and the response carry.
  if (handle.empty()) {
    handle = tool_.sid->GenerateSid();
    req.SetHandle(handle);
  }

  // Starts as an empty success, which is what a ping returns.
  base::Result<utils::Res> result = NewRes();
  Clock::duration dur{0};
  const std::string& op = req.Op();
  // The limiter comes before the ping test, so a ping uses up allowance too and can be refused or
  // go to the fallback.
  if (tool_.rateLimiter && !tool_.rateLimiter->Allow()) {
    if (log) log->Errorf("request traffic exceeds limit");
    if (opts_->rateFallback) {
      auto start = Clock::now();
      if (call_span) handler_span = call_span->Next(2);
      span = handler_span.get();
      result = Guarded(log, op, [&] { return opts_->rateFallback->Call(req, span); });
      dur = Clock::now() - start;
    } else {
      result = rateLimiterErr();
    }
  } else if (op != "ping") {
    auto start = Clock::now();
    if (call_span) handler_span = call_span->Next(2);
    span = handler_span.get();
    Op routed;
    // The router has precedence over the service, even when at_once is set.
    if (opts_->router && opts_->router->load(op, &routed)) {
      result = Guarded(log, op, [&] { return routed(req, span, tool_); });
    } else if (at_once) {
      result = Guarded(log, op, [&] { return ui_.CallAtOnce(req, span); });
    } else {
      result = Guarded(log, op, [&] { return ui_.Call(req, span); });
    }
    dur = Clock::now() - start;
  }

  // Logged before the failure return, so failed calls are recorded too. dur stays 0 for a ping and
  // for a call refused without a fallback.
  if (log)
    log->Infow(
        "record call perf", "handle", handle, "cIp", peer, "dur",
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(dur).count()));
  // A failure leaves *out unchanged and adds nothing to the two windows.
  if (!result.ok()) return result.status();

  utils::Res& res = *result;
  res.SetHandle(handle);
  // Without a call span the trace text is empty.
  res.SetTraceID(call_span ? call_span->Meta() : std::string());
  if (tool_.vCpuManager)
    res.SetParam("vcpu", std::to_string(tool_.vCpuManager->RemainVCpuInt64.load()));
  res.AppendSession(std::string(utils::kPeerAddr), own_addr_);
  // Windows: the response code and the handler's run time (0 for a ping).
  if (tool_.errWin) tool_.errWin->setErrCode(res.Error().first);
  if (tool_.delayWin)
    tool_.delayWin->setDur(std::chrono::duration_cast<std::chrono::nanoseconds>(dur).count());
  *out = *res.GetRes();  // shallow for data items (shared), copies the small fields
  return base::Status();
}

base::Status callserver::Refuse(const std::string& peer, const utils::ReqData& request) {
  std::atomic<int64_t>& in_flight = *tool_.callsInFlight;
  in_flight.fetch_add(1, std::memory_order_relaxed);
  // The handle is used for the log line alone; the request is const and stays as it came.
  std::string handle = request.S ? request.S->H : std::string();
  if (handle.empty()) handle = tool_.sid->GenerateSid();
  if (utils::Logger* log = tool_.Log.get())
    log->Infow("record call perf", "handle", handle, "cIp", peer, "dur", static_cast<int64_t>(0));
  in_flight.fetch_sub(1, std::memory_order_relaxed);
  return base::Status(kBusyText);
}

std::string PeerFromGrpc(const std::string& grpc_peer) {
  std::string_view s = grpc_peer;
  // Strips at most one scheme; an address with another prefix keeps it.
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (s.substr(0, scheme.size()) == scheme) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  if (s.find('%') == std::string_view::npos) return std::string(s);  // nothing encoded
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two more characters after the '%', so a cut-off escape at the end is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string_view hex = s.substr(i + 1, 2);
      // Brackets alone are decoded: "ipv6:%5B::1%5D:5" becomes "[::1]:5", while an escape such as
      // "%25" stays encoded. Adding 2 here plus the loop's own step passes over all three
      // characters.
      if (hex == "5B" || hex == "5b") {
        out += '[';
        i += 2;
        continue;
      }
      if (hex == "5D" || hex == "5d") {
        out += ']';
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace brask::server
