/*
 * Carries calls to a provider over gRPC: builds the balancer lookup, gets a connection, sends the
 * request under the call's deadline and tells the balancer front how the address behaved. Balanced
 * calls run through routedCall, and through retryCall once the first attempt fails; calls by
 * session handle or by address make one attempt. CallCtx puts a circuit breaker and a fallback
 * around the one-shot path. Calls share the Caller's retry count, balancer settings and
 * mutex-guarded hash key, while a call's own state stays in its locals and callCfg. The Req is
 * modified on the way, so calls running at once need one each.
 */
#include "brask/client/caller.h"

#include <grpcpp/client_context.h>

#include "base/format.h"
#include "brask/client/errors.h"
#include "brask/client/log_ids.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/rpc.h"
#include "brask/utils/trace.h"

namespace brask::client {

namespace {

using utils::LogLevel;
using utils::Span;

constexpr int32_t kClientSpan = 1;

// Span operations that do nothing without a span.
void Tag(Span* s, std::string_view k, std::string_view v) {
  if (s) s->WithTag(k, v);
}
// The code is tagged before End, and a flush follows unless the call asked for none. A return path
// finishes its span once; NoTime already does so, hence its callers must not finish the span
// again.
void Finish(Span* s, int32_t code, bool flush = true) {
  if (!s) return;
  s->WithRetTag(std::to_string(code));
  s->End();
  if (flush) s->Flush();
}
// Without a span this is empty, and the callers then set that empty string as the request's trace
// id.
std::string Meta(Span* s) { return s ? s->Meta() : std::string(); }

// Tags a span with the step that failed (none where it is tagged already), the failure's text and,
// where given, the address it failed at.
void Failed(Span* s, std::string_view func, std::string_view error,
            const std::string* addr = nullptr) {
  if (!func.empty()) Tag(s, "func", func);
  Tag(s, "error", error);
  if (addr) Tag(s, "addr", *addr);
}

int64_t Nanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

using SteadyClock = std::chrono::steady_clock;

// When a call with time-out tm must be done (time-outs beyond a year count as a year).
SteadyClock::time_point DeadlineOf(std::chrono::nanoseconds tm) {
  // The cap keeps the sum below in range: a time-out such as nanoseconds::max() (about 292 years)
  // added to the current time would overflow the clock's signed count. A zero or negative tm
  // passes through and gives a deadline already reached.
  constexpr std::chrono::nanoseconds kYear = std::chrono::hours(24 * 365);
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::min(tm, kYear));
}

// The transport's answer to a call whose time is up.
CallResult TooLate() {
  // Same code and empty response as doCall gives for a failed RPC, so callers treat time that ran
  // out before sending like a deadline missed on the wire.
  return CallResult{utils::Res(), NETWORKEXCEPT, base::Status("Deadline Exceeded")};
}

// A call given no time at all: the transport's deadline error, nothing looked up.
CallResult NoTime(Span* s, bool flush = true) {
  CallResult r = TooLate();
  Failed(s, "doCall", r.err.text());
  Finish(s, r.code, flush);
  return r;
}

// What a call through the balancer logs and tags under: a one-shot call or a session's first.
struct RoutedNames {
  // call feeds the log id generator and the span's "call" tag. lookupFailed and callFailed are
  // both the log message and the first argument of AdmitLine, so the two strings must be changed
  // with both uses in mind.
  const char* call;
  const char* enter;
  const char* lookupFailed;
  const char* callFailed;
};
constexpr RoutedNames kOneShotNames{"oneShortCall", "oneShortCall enter", "oneShortCall:getPrxy",
                                    "oneShortCall:doCall"};
constexpr RoutedNames kCreateNames{"createCall", "createCall enter", "createCall:getPrxy",
                                   "createCall:doCall"};

// Advances a hash key: the first character from "0" to "8", "A" to "Y" or "a" to "y" becomes the
// next one; without such a character "1" is appended.
std::string stringAdd(std::string key) {
  // Only the first character that can move is changed, which raises the key's byte sum by exactly
  // one: "9z5a" becomes "9z6a", since '9' and 'z' are passed over. Repeated use walks on through
  // the key: "8a", "9a", "9b".
  for (char& c : key) {
    if ((c >= '0' && c <= '8') || (c >= 'A' && c <= 'Y') || (c >= 'a' && c <= 'y')) {
      ++c;
      return key;
    }
  }
  // Reached when no character can advance, so "Z9" becomes "Z91" and an empty key becomes "1". The
  // result therefore differs from the key passed in, whatever that was.
  return key + "1";
}

}  // namespace

std::shared_ptr<Caller> NewCaller(std::shared_ptr<Client> cli) {
  // A null client gives a null Caller here, because the methods use cli_ without checking it.
  if (!cli) return nullptr;
  return std::make_shared<Caller>(std::move(cli));
}

Caller::Caller(std::shared_ptr<Client> cli) : cli_(std::move(cli)) {}

Caller& Caller::WithLBParams(std::string lbname, std::string catgory,
                             std::map<std::string, std::string> ext) {
  // No lock is taken here and getPrxy reads these fields without one, so they must be set before
  // calls start on this Caller. A non-empty lbname switches getPrxy and GetSrv from looking up the
  // service by its own name to looking up that balancer name.
  lbname_ = std::move(lbname);
  catgory_ = std::move(catgory);
  lbExt_ = std::move(ext);
  return *this;
}

Caller& Caller::WithHashKey(std::string key) {
  // Calls running at once read the key, and getPrxy may store a default one, so it is written
  // under the mutex.
  std::lock_guard lk(key_mu_);
  hashKey_ = std::move(key);
  return *this;
}

std::string Caller::GetHashKey() const {
  // Returns a copy, so the caller can go on using its key after the lock is released and another
  // call has replaced the stored one.
  std::lock_guard lk(key_mu_);
  return hashKey_;
}

std::unique_ptr<Span> Caller::CallSpan(const std::string& svc, utils::Req& req,
                                       std::unique_ptr<Span>& root) {
  // A request that already carries a trace id continues that trace; otherwise a new root is made.
  // The returned child is the span the call tags and finishes, while root is handed out for the
  // caller to own. Callers declare root before span, so the child is destroyed first.
  const std::string& trace = req.TraceID();
  root =
      trace.empty() ? utils::NewSpan(kClientSpan) : utils::FromMeta(trace, "", 0, svc, kClientSpan);
  // Tracing is optional: with no root, or no child of it, the call goes on with a null span, which
  // Tag, Finish and Meta accept.
  if (!root) return nullptr;
  auto span = root->Next(kClientSpan);
  if (span) span->WithRpcCallType().WithName(req.Op()).Start();
  return span;
}

base::Result<Caller::Proxy> Caller::getPrxy(const std::string& svc, Span* span,
                                            const callCfg& cfg) {
  // Stays empty in the modes that do not hash.
  std::string key;
  const int mode = cli_->mode();
  if (mode == kHash || mode == kConHash) {
    // A retry must use the key retryCall advanced for this round; the stored key would repeat the
    // choice that has just failed.
    key = cfg.retry ? cfg.retryKey : GetHashKey();
    if (key.empty() && !cfg.retry) {
      auto conf = cli_->Cfg();
      std::string ip = conf->GetSvcIp();
      if (ip.empty()) ip = conf->GetLocalIp();
      const std::string port = conf->GetSvcPort();
      cli_->Log()->Infow("set local ip+port for default", "ipStr", ip, "portStr", port, "logId",
                         cfg.logId);
      WithHashKey(ip + ":" + port);  // this lookup itself goes out with an empty key
    }
  }
  LBParams p;
  // The two branches ask for different numbers of addresses: with retry_ at 2, a named balancer is
  // asked for 2 and the service lookup for 3, one for the first attempt and one for each retry.
  if (!lbname_.empty()) {
    p.WithLogId(cfg.logId)
        .WithHashKey(key)
        .WithVersion(apiVersion_)
        .WithName(lbname_)
        .WithSvc(svc)
        .WithCatgory(catgory_)
        .WithFailed(cfg.failed)
        .WithExtend(lbExt_)
        .WithLog(cli_->Log().get())
        .WithTracer(span)
        .WithNBest(retry_)
        .WithDeadline(cfg.deadline);
    if (cfg.req) p.WithOp(cfg.req->Op());
    if (cfg.req) p.WithDirectEngIp(cfg.req->GetParam("directEngIp").first);
  } else {
    // WithRetry has to come before WithNBest, which looks at the retry flag already set when it is
    // given 0.
    p.WithLogId(cfg.logId)
        .WithHashKey(key)
        .WithVersion(apiVersion_)
        .WithName(svc)
        .WithSvc(svc)
        .WithLog(cli_->Log().get())
        .WithLocalIp(cli_->Cfg()->GetLocalIp())
        .WithRetry(cfg.retry)
        .WithFailed(cfg.failed)
        .WithNBest(retry_ + 1)
        .WithDeadline(cfg.deadline);
    if (cfg.req) p.WithOp(cfg.req->Op());
    if (cfg.req && cfg.req->GetReq() && cfg.req->GetReq()->S && !cfg.req->GetReq()->S->Sess.empty())
      p.WithPeerIp(cfg.req->GetPeerIp().first);
  }
  // The deadline set in p covers the connecting as well, so a slow dial uses up the call's own
  // time.
  auto c = cli_->GetConn(p);
  if (!c.ok()) {
    cli_->Log()->Infow("c.cli.GetConn(lbp) failed", "logId", cfg.logId);
    return c.status();
  }
  return Proxy{c->tmp, std::move(c->conn)};
}

CallResult Caller::doCall(const SFConn& conn, utils::Req& req, SteadyClock::time_point deadline,
                          bool balanced) {
  // A deadline already passed fails at once (the transport might still race a reply in).
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return TooLate();
  grpc::ClientContext ctx;
  // The time left is measured on the steady clock and moved onto the system clock that
  // set_deadline is given here, so a wall-clock change before this point does not stretch or
  // shorten the call.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  auto rd = std::make_shared<utils::ResData>();
  rd->S.emplace();
  auto stub = utils::NewBraskCallClient(conn.Conn);
  grpc::Status st = stub->Call(&ctx, *req.GetReq(), rd.get());
  if (!st.ok()) {
    // Only a failed connection sets the address aside. A call that missed its deadline leaves
    // it in the rotation (the provider may only be slow on this operation; a balanced call's
    // miss counts towards that) and has the front ping it; a transport code of the peer's own is
    // an answer.
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      cli_->lb().Failed(conn.Addr);
    } else if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      cli_->lb().TimedOut(conn.Addr, balanced ? req.Op() : std::string(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(left));
    } else if (st.error_code() != grpc::StatusCode::CANCELLED) {
      cli_->lb().Answered(conn.Addr);
    }
    // The code is the client's NETWORKEXCEPT whatever the gRPC status was; that status survives
    // only as its message text.
    return CallResult{utils::Res(), NETWORKEXCEPT, base::Status(st.error_message())};
  }
  // The operation is passed for balanced calls only, matching the TimedOut branch above, so calls
  // by handle or address do not affect what is kept per operation.
  cli_->lb().Answered(conn.Addr, balanced ? req.Op() : std::string());
  CallResult r;
  r.code = rd->Code;
  // Must be read before rd is moved into the Res below. The error comes from ErrorInfo alone: a
  // reply with a non-zero Code and no text has an ok err, and routedCall and retryCall do not
  // retry it.
  if (!rd->ErrorInfo.empty()) r.err = base::Status(rd->ErrorInfo);
  r.res = utils::Res(std::move(rd));
  return r;
}

CallResult Caller::Call(const std::string& svc, const std::string& op, utils::Req& req,
                        std::chrono::nanoseconds tm) {
  // The operation is checked before the data, so a request lacking both gets INVAILDPARAM;
  // SessionCall checks the data first and answers INVAILDDATA.
  if (op.empty()) return CallResult{utils::Res(), INVAILDPARAM, EINAILDOP()};
  if (!req.GetReq()) return CallResult{utils::Res(), INVAILDDATA, EINAILIDDATA()};
  req.SetOp(op);
  return oneShortCall(svc, req, tm);
}

CallResult Caller::SessionCall(int state, const std::string& svc, const std::string& op,
                               utils::Req* req, std::chrono::nanoseconds tm) {
  if (!req || !req->GetReq()) return CallResult{utils::Res(), INVAILDDATA, EINAILIDDATA()};
  // A continuing step may leave both names empty because its address comes from the request's
  // handle; svc then serves only logs and the trace.
  if (state != kSessContinue && (op.empty() || svc.empty()))
    return CallResult{utils::Res(), INVAILDPARAM, EINAILDOP()};
  req->SetOp(op);
  switch (state) {
    case kSessCreate:
      return createCall(svc, *req, tm);
    case kSessContinue:
      return continueCall(svc, *req, tm);
    case kSessOnce:
      return oneShortCall(svc, *req, tm);
    default:
      return CallResult{utils::Res(), INVAILDPARAM, EINAILDOP()};
  }
}

CallResult Caller::oneShortCall(const std::string& svc, utils::Req& req,
                                std::chrono::nanoseconds tm) {
  // The last argument selects the names logged and whether the outcome goes to updateLb.
  return routedCall(svc, req, tm, true);
}

CallResult Caller::createCall(const std::string& svc, utils::Req& req,
                              std::chrono::nanoseconds tm) {
  return routedCall(svc, req, tm, false);
}

// A call to an address the balancer picks: a failed lookup or call is tried again, with retries,
// avoiding the addresses that failed, as long as the call's time lasts.
CallResult Caller::routedCall(const std::string& svc, utils::Req& req, std::chrono::nanoseconds tm,
                              bool oneShot) {
  const RoutedNames& names = oneShot ? kOneShotNames : kCreateNames;
  utils::Logger& log = *cli_->Log();
  // Filled once for the first attempt; retried works on a copy. The deadline is fixed here, before
  // the lookup, so lookup, call and retries all draw on the same time.
  callCfg cfg;
  cfg.logId = logSidGeneratorInst().GenerateSid(names.call);
  cfg.req = &req;
  cfg.deadline = DeadlineOf(tm);
  log.Infow(names.enter, "logId", cfg.logId);
  std::unique_ptr<Span> root;
  std::unique_ptr<Span> span = CallSpan(svc, req, root);
  Tag(span.get(), "call", names.call);
  if (tm.count() <= 0) return NoTime(span.get());
  // The retries of a failed first step; failed is the address to avoid ("" after a lookup).
  auto retried = [&](CallResult r, const std::string& failed) {
    // With retry_ at 0 or below the first result is final. Otherwise retry_ counts the extra
    // attempts, so 2 allows up to three in all, as far as the deadline permits.
    if (retry_ <= 0) return r;
    callCfg again = cfg;
    if (!oneShot) again.logId.clear();  // a session's first call retries without its log id
    again.retry = true;
    again.failed = failed;
    again.failedMsg = r.err;
    return retryCall(svc, req, span.get(), again, std::move(r));
  };
  auto prx = getPrxy(svc, span.get(), cfg);
  if (!prx.ok()) {
    // A negative answer from AdmitLine suppresses the line; otherwise the number is logged as
    // leftOut. Only the logging depends on it: the span tags and the retries below happen either
    // way.
    if (const int64_t left = cli_->lb().AdmitLine(names.lookupFailed, svc, prx.status()); left >= 0)
      log.Errorw(names.lookupFailed, "logId", cfg.logId, "error", utils::PeerText(prx.status()),
                 "service", svc, "leftOut", left);
    Failed(span.get(), "getPrxy", prx.status().text());
    // No address was tried, so there is none to avoid. The lookup's error is handed on as the
    // result to return should no retry get further.
    CallResult r =
        retried(CallResult{utils::Res(), LookupErrorCode(prx.status()), prx.status()}, "");
    Finish(span.get(), r.code);
    return r;
  }
  // Set just before sending, so the provider's trace continues from this call's span and not from
  // the trace id the request came in with.
  req.SetTraceID(Meta(span.get()));
  if (prx->tmp) req.SetParam("tmpNode", "1");
  const auto start = std::chrono::steady_clock::now();
  CallResult r = doCall(prx->conn, req, cfg.deadline, true);
  const int64_t dur = Nanos(std::chrono::steady_clock::now() - start);
  if (oneShot) {  // a one-shot call's outcome and duration go to the balancer too
    // Checked first so that the duration and the error text are not formatted when info lines are
    // off.
    if (log.Enabled(LogLevel::kInfo)) {
      log.Infow("record doCall perf", "fn", "oneShort:Call", "dur", dur, "tm",
                base::FormatDuration(tm), "errcode", r.code, "e", utils::PeerText(r.err));
    }
    // Comes before the retry below, so the balancer is told of this attempt's own address, code
    // and duration, not of the final result.
    cli_->updateLb(svc, prx->conn.Addr, r.res.GetParam("vcpu").first, r.code, !r.err.ok(), dur);
  } else {
    log.Infow("record doCall perf", "fn", "createCall", "dur", dur);
  }
  // Retrying hangs on err alone; a provider's own code without an error text is an answer and goes
  // back as it is.
  if (!r.err.ok()) {
    if (const int64_t left = cli_->lb().AdmitLine(names.callFailed, prx->conn.Addr, r.err);
        left >= 0)
      log.Errorw(names.callFailed, "logId", cfg.logId, "error", utils::PeerText(r.err), "service",
                 svc, "addr", utils::PeerText(prx->conn.Addr), "leftOut", left);
    Failed(span.get(), "doCall", utils::PeerText(r.err), &prx->conn.Addr);
    r = retried(std::move(r), prx->conn.Addr);
  }
  Finish(span.get(), r.code);
  return r;
}

CallResult Caller::continueCall(const std::string& svc, utils::Req& req,
                                std::chrono::nanoseconds tm) {
  utils::Logger& log = *cli_->Log();
  const std::string logId = logSidGeneratorInst().GenerateSid("continueCall");
  const auto deadline = DeadlineOf(tm);
  log.Infow("continueCall enter", "logId", logId);
  std::unique_ptr<Span> root;
  std::unique_ptr<Span> span = CallSpan(svc, req, root);
  Tag(span.get(), "call", "continueCall");
  const std::string handle = req.Handle();
  Tag(span.get(), "brask-handle", handle);
  // Checked before the time and before any connection is sought: a handle of 25 bytes or fewer
  // fails with INVAILDHANDLE even when tm is zero.
  if (handle.size() <= 25) {
    log.Errorw("continueCall:Handle", "logId", logId, "error", EINAILDHDL(), "handle",
               utils::PeerText(handle));
    Failed(span.get(), "getHandle", EINAILDHDL().text());
    Finish(span.get(), INVAILDHANDLE);
    return CallResult{utils::Res(), INVAILDHANDLE, EINAILDHDL()};
  }
  if (tm.count() <= 0) return NoTime(span.get());
  // The handle decides the connection, so neither the balancer's choice nor a hash key plays a
  // part, and a failure goes straight back to the caller without a retry on another address.
  auto conn = cli_->GetConnWithHandle(handle, deadline);
  if (!conn.ok()) {
    if (const int64_t left =
            cli_->lb().AdmitLine("continueCall:getPrxyWithHandle", svc, conn.status());
        left >= 0)
      log.Errorw("continueCall:getPrxyWithHandle", "logId", logId, "error",
                 utils::PeerText(conn.status()), "service", svc, "handle", utils::PeerText(handle),
                 "leftOut", left);
    Failed(span.get(), "getPrxyWithHandle", conn.status().text());
    Finish(span.get(), NOUSEFULCONN);
    return CallResult{utils::Res(), NOUSEFULCONN, conn.status()};
  }
  req.SetTraceID(Meta(span.get()));
  const auto start = std::chrono::steady_clock::now();
  CallResult r = doCall(*conn, req, deadline);
  log.Infow("record doCall perf", "handle", utils::PeerText(handle), "fn", "continueCall", "dur",
            Nanos(std::chrono::steady_clock::now() - start));
  if (!r.err.ok()) {
    if (const int64_t left = cli_->lb().AdmitLine("continueCall:doCall", conn->Addr, r.err);
        left >= 0)
      log.Errorw("continueCall:doCall", "logId", logId, "error", utils::PeerText(r.err), "service",
                 svc, "handle", utils::PeerText(handle), "leftOut", left);
    Failed(span.get(), "doCall", utils::PeerText(r.err), &conn->Addr);
  }
  // Finishes with the code of the call whether it failed or not; the error itself was tagged
  // above.
  Finish(span.get(), r.code);
  return r;
}

CallResult Caller::CallWithAddr(const std::string& svc, const std::string& op,
                                const std::string& addr, utils::Req& req,
                                std::chrono::nanoseconds tm) {
  // The address is the caller's choice, so there is no lookup and no retry. svc is used for the
  // trace only, but doCall still tells the balancer front how the address behaved.
  if (!req.GetReq()) return CallResult{utils::Res(), INVAILDDATA, EINAILIDDATA()};
  utils::Logger& log = *cli_->Log();
  const std::string logId = logSidGeneratorInst().GenerateSid("CallWithAddr");
  const auto deadline = DeadlineOf(tm);
  log.Infow("CallWithAddr enter", "logId", logId);
  req.SetOp(op);
  std::unique_ptr<Span> root;
  std::unique_ptr<Span> span = CallSpan(svc, req, root);
  Tag(span.get(), "call", "CallWithAddr");
  // Spans of these two operations are ended like the others but not flushed by this call.
  const bool flush = op != "setServer" && op != "ping";
  if (tm.count() <= 0) return NoTime(span.get(), flush);
  auto conn = cli_->GetConnWithAddr(addr, logId, deadline);
  if (!conn.ok()) {
    if (const int64_t left =
            cli_->lb().AdmitLine("CallWithAddr:getPrxyWithAddr", addr, conn.status());
        left >= 0)
      log.Errorw("CallWithAddr:getPrxyWithAddr", "error", utils::PeerText(conn.status()), "addr",
                 utils::PeerText(addr), "logId", logId, "leftOut", left);
    Failed(span.get(), "getPrxyWithAddr", conn.status().text());
    Finish(span.get(), NOUSEFULCONN, flush);
    return CallResult{utils::Res(), NOUSEFULCONN, conn.status()};
  }
  req.SetTraceID(Meta(span.get()));
  const auto start = std::chrono::steady_clock::now();
  CallResult r = doCall(*conn, req, deadline);
  log.Infow("record doCall perf", "fn", "CallWithAddr", "logId", logId, "addr",
            utils::PeerText(addr), "dur", Nanos(std::chrono::steady_clock::now() - start));
  if (!r.err.ok()) {
    if (const int64_t left = cli_->lb().AdmitLine("CallWithAddr:doCall", addr, r.err); left >= 0)
      log.Errorw("CallWithAddr:doCall", "logId", logId, "error", utils::PeerText(r.err), "addr",
                 utils::PeerText(addr), "leftOut", left);
    Failed(span.get(), "doCall", utils::PeerText(r.err), &addr);
  }
  Finish(span.get(), r.code, flush);
  return r;
}

CallResult Caller::retryCall(const std::string& svc, utils::Req& req, Span* parent, callCfg cfg,
                             CallResult last) {
  utils::Logger& log = *cli_->Log();
  // Read after the first attempt, so it includes a default key that attempt may have stored. The
  // stored key is never advanced: a key "7a" gives rounds on "8a", "9a" and "9b", and the next
  // call starts from "7a" again.
  cfg.retryKey = GetHashKey();
  // A round is spent on a failed lookup as well as on a failed call, so the loop ends after retry_
  // rounds even if no address is ever found.
  for (int64_t round = 0; round < retry_; ++round) {
    if (SteadyClock::now() >= cfg.deadline) break;      // the call's time is used up
    cfg.retryKey = stringAdd(std::move(cfg.retryKey));  // this round's key, the round's own
    std::unique_ptr<Span> span = parent ? parent->Next(kClientSpan) : nullptr;
    if (span) span->WithName(req.Op()).Start().WithRpcCallType();
    auto prx = getPrxy(svc, span.get(), cfg);
    if (!prx.ok()) {
      // The code and error become those of the newest failure, while response data from an earlier
      // attempt is kept. cfg.failed stays as it was, so the next round still avoids the last
      // address that was actually called.
      last = CallResult{std::move(last.res), LookupErrorCode(prx.status()), prx.status()};
      Failed(span.get(), "getPrxy", utils::PeerText(prx.status()));
      Finish(span.get(), last.code);
      continue;
    }
    Tag(span.get(), "Call", "retryCall");
    Tag(span.get(), "func", "doCall");
    // Each round sends its own span's trace data, replacing what the previous attempt left in the
    // request.
    req.SetTraceID(Meta(span.get()));
    if (prx->tmp) req.SetParam("tmpNode", "1");
    const auto start = std::chrono::steady_clock::now();
    CallResult r = doCall(prx->conn, req, cfg.deadline, true);
    log.Infow("record doCall perf", "fn", "retryCall", "dur",
              Nanos(std::chrono::steady_clock::now() - start));
    if (r.err.ok()) {
      Finish(span.get(), 0);
      return r;
    }
    if (const int64_t left = cli_->lb().AdmitLine("retryCall", prx->conn.Addr, r.err); left >= 0)
      log.Errorw("retryCall", "logId", cfg.logId, "error", utils::PeerText(r.err), "service", svc,
                 "addr:", utils::PeerText(prx->conn.Addr), "leftOut", left);
    Failed(span.get(), "", utils::PeerText(r.err), &prx->conn.Addr);  // "func" is tagged above
    Finish(span.get(), r.code);
    // The next round avoids the address that failed last.
    cfg.failed = prx->conn.Addr;
    cfg.failedMsg = r.err;
    // Data that came with this failure replaces the older data; without any, as after a transport
    // failure, the older data is kept under the new code and error.
    if (r.res.GetRes()) {
      last = std::move(r);
    } else {
      last = CallResult{std::move(last.res), r.code, r.err};
    }
  }
  // Reached when the rounds or the time are used up. If the deadline had passed before the first
  // round, this is the first attempt's failure unchanged.
  return last;
}

CallResult Caller::CallWrapper(const std::string& svc, const std::string& op, utils::Req& req,
                               std::chrono::nanoseconds tm) {
  CallContext ctx;
  // Turns the relative time-out into a fixed point in time, so that the time spent in CallCtx
  // before the call is sent counts against it.
  ctx.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(tm);
  return CallCtx(ctx, svc, op, req);
}

CallResult Caller::CallCtx(const CallContext& ctx, const std::string& svc, const std::string& op,
                           utils::Req& req) {
  cli_->Log()->Infow("CallWrapper", "service", svc, "op", op);
  // Checked before the arguments and the breaker: a call already cancelled or expired takes no
  // ticket, makes no report and runs no fallback.
  if (ctx.Canceled() || ctx.Expired()) return CallResult{utils::Res(), -1, ErrTimeout()};
  if (op.empty()) return CallResult{utils::Res(), INVAILDPARAM, EINAILDOP()};
  if (!req.GetReq()) return CallResult{utils::Res(), INVAILDDATA, EINAILIDDATA()};
  req.SetOp(op);
  // Evaluated afresh at each use, so the breaker's work before the call is taken off the time the
  // call gets.
  auto left = [&] {
    if (!ctx.deadline) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*ctx.deadline -
                                                                std::chrono::steady_clock::now());
  };
  Circuit& circuit = cli_->circuit();
  // Bypassed operations go out with no breaker, ticket or fallback, and the nesting limit below
  // does not apply to them.
  if (circuit.byPass(svc, op)) return oneShortCall(svc, req, left());
  // Levels 0 and 1 may pass. A call at level 0 gives its fallback level 1; a protected call made
  // there gives its own fallback level 2, and a protected call from that one is refused here. This
  // stops fallbacks that call each other from recursing without end.
  if (ctx.currentHierarchy > 1) return CallResult{utils::Res(), -1, ErrRecursiveHierarchyExceed()};

  // Breaker and fallback are found by the same key, for example "user_get" for service "user" and
  // operation "get", so one failing operation does not open the breaker of another.
  const std::string name = svc + "_" + op;
  const auto start = std::chrono::steady_clock::now();
  auto breaker = circuit.getCircuitBreaker(name);
  HystrixFallback fallback = circuit.getFunc(name);
  std::vector<std::string> events;
  base::Status why;
  std::string outcome;
  // AllowRequest sets this when the call is an open breaker's single trial. It has to travel on to
  // ReportEvent, since only the trial's own report can close the breaker.
  bool trial = false;
  auto [allowed, reason] = breaker->AllowRequest(&trial);
  // However the admitted call ends (an exception out of the one-shot call included), its ticket
  // goes back and a trial ends (as a failure when it was not reported), so that an open breaker
  // cannot stay refusing for good.
  AdmittedCall guard(*breaker, trial, start);
  if (allowed) {
    cli_->Log()->Infow("CallWrapper circuit closed!!!", "service", svc, "op", op);
    // Being allowed is not enough: a ticket is needed too, and without one the call is not sent
    // and the fallback runs with the lack-of-ticket error.
    if (guard.TakeTicket()) {
      CallResult r = oneShortCall(svc, req, left());
      // Given back here and not left to guard, so that a slow fallback does not hold a ticket
      // while no call is running.
      guard.ReturnTicket();
      // Success needs both a zero code and an ok err, so here, unlike in the retry logic, a
      // provider's own non-zero code counts as a failure and leads to the fallback.
      if (r.code == 0 && r.err.ok()) {
        events.push_back("success");
        // Tells guard the report is being made, otherwise its destructor would end a trial as a
        // failure.
        guard.Reported();
        (void)breaker->ReportEvent(events, start, std::chrono::steady_clock::now() - start, trial);
        return r;
      }
      if (cli_->lb().AdmitLine("CallWrapper call error", name, r.err) >= 0)
        cli_->Log()->Warnw("CallWrapper call error", "service", svc, "op", op, "error",
                           utils::PeerText(r.err));
      why = r.err;
      // Named from the error the call returned: the client's own time-out error is "timeout",
      // anything else (the transport's deadline error included) a failure.
      outcome = why == ErrTimeout() ? "timeout" : "failure";
    } else {
      why = ErrCircuitOpenLackOfTicket();
      if (cli_->lb().AdmitLine("CallWrapper lack of ticket", name, why) >= 0)
        cli_->Log()->Warnw("CallWrapper lack of ticket", "service", svc, "op", op);
      outcome = "rejected";
    }
  } else {
    if (cli_->lb().AdmitLine("CallWrapper circuit open!!!", name, reason) >= 0)
      cli_->Log()->Warnw("CallWrapper circuit open!!!", "service", svc, "op", op, "reason", reason);
    why = reason;
    outcome = "short-circuit";
  }
  events.push_back(outcome);
  // The fallback runs one level deeper: its own protected calls may nest once more.
  CallContext deeper = ctx;
  // Only the copy is raised; the caller's own context keeps its level for further calls.
  deeper.currentHierarchy = ctx.currentHierarchy + 1;
  // If the fallback throws, the assignment below never happens and fb keeps this initial value,
  // with only err filled in afterwards.
  CallResult fb;
  base::Status fb_err;
  try {
    fb = fallback(deeper, why, svc, op, req);
    fb_err = fb.err;
  } catch (const std::exception& e) {
    fb_err = base::Status(e.what());
  } catch (...) {
    fb_err = base::Status("fallback threw");
  }
  // A fallback without an error replaces the failed result entirely, so the caller no longer sees
  // the original failure; the breaker still does, through the outcome already in events.
  if (fb_err.ok()) {
    events.push_back("fallback-success");
  } else {
    events.push_back("fallback-failure");
    // The fallback's code and data stay; only err is replaced, so that it names both failures.
    fb.err =
        base::Status(base::Sprintf("fallback failed with '%v'. run error was '%v'", fb_err, why));
  }
  // One report carries both parts, such as "timeout" followed by "fallback-success", with a run
  // time of zero.
  guard.Reported();
  (void)breaker->ReportEvent(events, start, std::chrono::nanoseconds(0), trial);
  return fb;
}

base::Result<std::vector<std::string>> Caller::GetSrv(const std::string& svc) {
  // Asks the balancer directly, without opening a connection, and is repeated because one lookup
  // contributes only its first candidate.
  auto lookup = [&]() {
    LBParams p;
    p.WithName(lbname_.empty() ? svc : lbname_)
        .WithSvc(svc)
        .WithVersion(apiVersion_)
        .WithLog(cli_->Log().get())
        .WithNBest(retry_ + 1);
    if (!lbname_.empty()) p.WithCatgory(catgory_).WithExtend(lbExt_);
    return cli_->lb().lbi().Find(p);
  };
  auto first = lookup();
  if (!first.ok()) return first.status();
  std::vector<std::string> out;
  if (first->candidates.empty()) return out;
  out.push_back(first->candidates[0]);
  // Collects first candidates until the first one comes round again: lookups giving a, b, c, a
  // return a, b, c. Ten further lookups at most bound the result to eleven addresses when the
  // first never returns.
  for (int i = 0; i < 10; ++i) {
    auto next = lookup();
    if (!next.ok() || next->candidates.empty()) continue;  // an empty round is skipped
    if (next->candidates[0] == out[0]) break;
    out.push_back(next->candidates[0]);
  }
  return out;
}

base::Result<std::string> Caller::GetHashAddr(const std::string& key, const std::string& svc) {
  LBParams p;
  // Uses the key passed in; the Caller's stored key is neither read nor changed.
  p.WithHashKey(key).WithVersion(apiVersion_).WithSvc(svc).WithLog(cli_->Log().get()).WithNBest(0);
  auto f = cli_->lb().lbi().Find(p);
  if (!f.ok()) return f.status();
  // Finding no candidate is not an error here: the caller gets an ok result holding an empty
  // string and must check for it.
  if (f->candidates.empty()) return std::string();
  return f->candidates[0];
}

}  // namespace brask::client
