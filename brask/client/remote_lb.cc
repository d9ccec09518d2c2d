#include "brask/client/remote_lb.h"

#include <grpcpp/client_context.h>

#include "brask/client/errors.h"
#include "brask/utils/logger.h"
#include "brask/utils/rpc.h"
#include "brask/utils/trace.h"

namespace brask::client {

base::Result<FindResult> remoteLB::Find(const LBParams& p) {
  if (p.log) {
    p.log->Infow("remoteLB:Find", "logId", p.logId);
    p.log->Infow("print param", "lbp", p.String());
  }
  if (!p.directEngIp.empty()) return FindResult{{p.directEngIp}, {}};
  LBParams inner = p;
  inner.WithSvc(p.name);
  inner.nbest = retry_;
  auto found = lbi_.Find(inner);
  std::vector<std::string> lbs;
  if (found.ok()) lbs = found->candidates;
  if (p.log) p.log->Infow("fn:remoteLb-Find", "addrs", lbs, "logId", p.logId);
  Answer last;
  for (int64_t i = 0; i <= retry_; ++i) {
    if (lbs.empty()) {
      if (p.log) {
        p.log->Errorw("remoteLB:rlb.lbi.Find", "error", found.status(), "logId", p.logId, "addrs", lbs);
      }
      return INVALIDLB();
    }
    const std::string& lb = lbs[static_cast<std::size_t>(i) % lbs.size()];
    if (p.log) {
      p.log->Infow("remoteLB:Find", "i", i, "retry", retry_, "lbAddr", lbs, "callLbAddr", lb,
                   "logId", p.logId);
    }
    last = callLB(lb, p);
    if (last.err.ok()) return FindResult{std::move(last.addrs), {}};
    if (p.log) p.log->Infow("retry callLB", "logId", p.logId, "error", last.err);
  }
  return last.transport ? INVALIDRMLB() : EINVALIDADDR();
}

remoteLB::Answer remoteLB::callLB(const std::string& lb_addr, const LBParams& p) {
  std::unique_ptr<utils::Span> span = p.span ? p.span->Next(1) : nullptr;
  if (span) span->WithName(p.name).WithTag("saddr:", lb_addr).Start();
  auto finish = [&](const base::Status& err) {
    if (!span) return;
    if (!err.ok()) span->WithErrorTag(err.text());
    span->End();
  };
  utils::ReqData req;
  req.Op = "getServer";
  req.S.emplace();
  if (p.span) req.S->T = p.span->Meta();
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

  auto conn = conns_.get(lb_addr);
  if (!conn.ok()) {
    if (p.log) p.log->Errorw("remoteLB:callLB ", "error", conn.status(), "addr", lb_addr, "logId", p.logId);
    finish(conn.status());
    return Answer{{}, conn.status(), true};
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_));
  utils::ResData res;
  grpc::Status st = utils::NewBraskCallClient(*conn)->Call(&ctx, req, &res);
  if (!st.ok()) {
    base::Status err(st.error_message());
    if (p.log) {
      p.log->Errorw("remoteLB:callLB ", "error", err, "addr", lb_addr, "timeout", timeout_, "router",
                    p.catgory, "subRouter", p.svc, "logId", p.logId);
    }
    finish(err);
    return Answer{{}, err, true};
  }
  if (!res.ErrorInfo.empty()) {
    base::Status err(res.ErrorInfo);
    if (p.log) {
      p.log->Errorw("remoteLB:callLB ", "res_error", err, "addr", lb_addr, "timeout", timeout_,
                    "router", p.catgory, "subRouter", p.svc, "logId", p.logId);
    }
    finish(err);
    return Answer{{}, err, false};
  }
  Answer a;
  for (const auto& d : res.Data)
    if (d) a.addrs.push_back(d->Data);
  finish(base::Status());
  return a;
}

}  // namespace brask::client
