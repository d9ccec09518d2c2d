/*
 * Turns a service lookup into provider addresses by asking a remote balancer over RPC. Find first
 * looks up the balancers themselves through lbi_, then lets callLB send "getServer" to one after
 * another until one answers without error. The items of that answer pass IsProviderAddr before
 * they become candidates. Each failed attempt also records whether it was a transport failure, and
 * the last attempt's record picks the error the caller sees.
 */
#include "brask/client/remote_lb.h"

#include <grpcpp/client_context.h>

#include "brask/client/errors.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/rpc.h"
#include "brask/utils/trace.h"

namespace brask::client {

namespace {

// The label length restarts at each dot, so "a..b" and ".a" fail on an empty label, while one
// trailing dot passes.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;  // IPv4 addresses are host names of digits and dots
}

// Checks length and characters only and wants at least one colon; 45 is the longest text form of
// an IPv6 address, with an embedded IPv4 part.
bool IsV6(std::string_view h) {
  if (h.empty() || h.size() > 45) return false;
  bool colon = false;
  for (char c : h) {
    if (c == ':')
      colon = true;
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '.'))
      return false;
  }
  return colon;
}

// Five digits at most keep v within 99999, so the sum can't overflow before the range check
// refuses "0" or "65536".
bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Allocated once and never freed, so the reference stays valid through static destruction.
const base::Status& DeadlinePassed() {
  static const base::Status* s = new base::Status("context deadline exceeded");
  return *s;
}

}  // namespace

bool IsProviderAddr(std::string_view item) {
  if (item.size() > 512) return false;
  std::string a(item);
  for (std::size_t at; (at = a.find("_TmpNode")) != std::string::npos;) a.erase(at, 8);
  // The last colon splits off the port, so "[::1]:80" gives the host "[::1]". Without brackets
  // "::1:80" fails, since a host name holds no colon.
  const std::size_t colon = a.rfind(':');
  if (colon == std::string::npos || !IsPort(std::string_view(a).substr(colon + 1))) return false;
  std::string_view host = std::string_view(a).substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return IsV6(host.substr(1, host.size() - 2));
  return IsHostName(host);
}

base::Result<FindResult> remoteLB::Find(const LBParams& p) {
  if (p.log) {
    p.log->Infow("remoteLB:Find", "logId", p.logId);
    p.log->Infow("print param", "lbp", p.String());
  }
  if (!p.directEngIp.empty()) return FindResult{{p.directEngIp}, {}};
  // The copy looks up the balancer, under p.name; callLB gets the untouched p, whose svc is the
  // service wanted.
  LBParams inner = p;
  inner.WithSvc(p.name);
  inner.nbest = retry_;
  auto found = lbi_.Find(inner);
  std::vector<std::string> lbs;
  if (found.ok()) lbs = found->candidates;
  if (p.log) p.log->Infow("fn:remoteLb-Find", "addrs", utils::PeerList(lbs), "logId", p.logId);
  Answer last;
  // Makes up to retry_ + 1 attempts, cycling the list: with retry_ 2 and balancers A and B the
  // order is A, B, A.
  for (int64_t i = 0; i <= retry_; ++i) {
    if (lbs.empty()) {
      if (p.log) {
        p.log->Errorw("remoteLB:rlb.lbi.Find", "error", utils::PeerText(found.status()), "logId",
                      p.logId, "addrs", utils::PeerList(lbs));
      }
      return INVALIDLB();
    }
    if (p.deadline && std::chrono::steady_clock::now() >= *p.deadline) {
      // Before the first attempt there is no error to keep, so the deadline stands in as a
      // transport failure; later the last real failure stays.
      if (i == 0) last = Answer{{}, DeadlinePassed(), true};
      break;  // the call's time is used up
    }
    const std::string& lb = lbs[static_cast<std::size_t>(i) % lbs.size()];
    if (p.log) {
      p.log->Infow("remoteLB:Find", "i", i, "retry", retry_, "lbAddr", utils::PeerList(lbs),
                   "callLbAddr", utils::PeerText(lb), "logId", p.logId);
    }
    last = callLB(lb, p);
    // An answer without error ends the search even if it lists no address.
    if (last.err.ok()) return FindResult{std::move(last.addrs), {}};
    if (p.log) p.log->Infow("retry callLB", "logId", p.logId, "error", utils::PeerText(last.err));
  }
  return last.transport ? INVALIDRMLB() : EINVALIDADDR();
}

remoteLB::Answer remoteLB::callLB(const std::string& lb_addr, const LBParams& p) {
  std::unique_ptr<utils::Span> span = p.span ? p.span->Next(1) : nullptr;
  if (span) span->WithName(p.name).WithTag("saddr:", lb_addr).Start();
  // Every return below goes through finish, or the span would stay open.
  auto finish = [&](const base::Status& err) {
    if (!span) return;
    if (!err.ok()) span->WithErrorTag(err.text());
    span->End();
  };
  utils::ReqData req;
  req.Op = "getServer";
  req.S.emplace();
  if (p.span) req.S->T = p.span->Meta();
  // Copied first, so that the fixed keys below win over entries of the same name.
  for (const auto& [k, v] : p.ext) req.Param[k] = v;
  req.Param["nbest"] = "1";
  req.Param["router"] = p.catgory;
  req.Param["sub_router"] = p.svc;
  req.Param["svc"] = p.catgory;
  req.Param["subsvc"] = p.svc;
  req.Param["broken"] = p.failed;
  auto cloud = p.ext.find("cloud");
  req.Param["cloud"] = cloud == p.ext.end() ? "" : cloud->second;
  if (auto uid = p.ext.find("uid"); uid != p.ext.end()) req.Param["uid"] = uid->second;

  auto conn = conns_.get(lb_addr, "", p.deadline);
  if (!conn.ok()) {
    if (p.log) {
      p.log->Errorw("remoteLB:callLB ", "error", utils::PeerText(conn.status()), "addr",
                    utils::PeerText(lb_addr), "logId", p.logId);
    }
    finish(conn.status());
    return Answer{{}, conn.status(), true};
  }
  grpc::ClientContext ctx;
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_);
  if (p.deadline) {
    // p.deadline is on the steady clock and gRPC takes system time, so the time left is carried
    // over. With timeout_ 3000 and 800 ms left, the call gets 800 ms.
    deadline =
        std::min(deadline, std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   *p.deadline - std::chrono::steady_clock::now()));
  }
  ctx.set_deadline(deadline);
  utils::ResData res;
  grpc::Status st = utils::NewBraskCallClient(*conn)->Call(&ctx, req, &res);
  if (!st.ok()) {
    base::Status err(utils::PeerText(st.error_message()));
    if (p.log) {
      p.log->Errorw("remoteLB:callLB ", "error", err, "addr", utils::PeerText(lb_addr), "timeout",
                    timeout_, "router", p.catgory, "subRouter", p.svc, "logId", p.logId);
    }
    finish(err);
    return Answer{{}, err, true};
  }
  if (!res.ErrorInfo.empty()) {
    base::Status err(utils::PeerText(res.ErrorInfo));
    if (p.log) {
      p.log->Errorw("remoteLB:callLB ", "res_error", err, "addr", utils::PeerText(lb_addr),
                    "timeout", timeout_, "router", p.catgory, "subRouter", p.svc, "logId", p.logId);
    }
    finish(err);
    // The balancer did answer, so this is no transport failure; Find still goes on to the next
    // attempt.
    return Answer{{}, err, false};
  }
  // Only items that name a provider go on; the others are refused before anything dials them.
  Answer a;
  std::size_t refused = 0;
  // Points into res, which outlives the log line below; one line reports the first refused item
  // and the count.
  const std::string* first_refused = nullptr;
  for (const auto& d : res.Data) {
    if (!d) continue;
    if (IsProviderAddr(d->Data)) {
      a.addrs.push_back(d->Data);
    } else if (refused++ == 0) {
      first_refused = &d->Data;
    }
  }
  if (refused > 0 && p.log) {
    p.log->Errorw("remoteLB:callLB not an address", "addr", utils::PeerText(lb_addr), "item",
                  utils::PeerText(*first_refused), "refused", refused, "logId", p.logId);
  }
  // One usable address is enough for success; only an answer whose items were all refused fails.
  if (refused > 0 && a.addrs.empty()) {
    finish(EINVALIDADDR());
    return Answer{{}, EINVALIDADDR(), false};
  }
  finish(base::Status());
  return a;
}

}  // namespace brask::client
