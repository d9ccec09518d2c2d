#include "brask/client/balancer.h"

#include "base/format.h"
#include "brask/client/errors.h"
#include "brask/utils/logger.h"

namespace brask::client {

std::string LBModeString(int mode) {
  switch (mode) {
    case kRoundRobin: return "RoundRobin";
    case kHash: return "Hash";
    case kRemote: return "Remote";
    case kConHash: return "ConHash";
    case kTopKHash: return "TopKHash";
    default: return "Invalid-LBMode";
  }
}

std::string LBParams::String() const {
  return base::Sprintf("name:%v,svc:%v,catgory:%v,nbest:%v,try:%v", name, svc, catgory, nbest,
                       try_);
}

base::Result<FindResult> rrLB::Find(const LBParams& p) {
  auto s = sd_->findAll(p.version, p.svc, p.logId, p.log);
  if (!s.ok()) {
    if (p.log) p.log->Infow("l.sd.findAll failed", "logId", p.logId, "s", p.svc, "e", s.status());
    return s.status();
  }
  if (p.log) p.log->Infow("l.sd.findAll success", "logId", p.logId);
  auto [pick, all] = (*s)->addrs.NextInList(p.nbest);
  if (p.log) p.log->Infow("fn:Find", "adds", pick, "logId", p.logId);
  if (pick.empty()) {
    if (p.log) p.log->Infow("can't take enough addrs", "logId", p.logId);
    return EINVALIDLADDR();
  }
  return FindResult{std::move(pick), std::move(all)};
}

}  // namespace brask::client
