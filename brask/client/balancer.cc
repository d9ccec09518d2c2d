/*
 * Picks the candidate addresses for a call to a service, by rotation, by a sum over the key's
 * bytes, or by a ring of members. Each Find first asks service discovery for the service and
 * passes a failure on as its own status. The rotating and summing strategies then choose from the
 * address list that lookup returned. The ring strategy uses the lookup only as a check and reads
 * its members from a per-service ring, which discovery's callbacks keep up to date.
 */
#include "brask/client/balancer.h"

#include <algorithm>

#include "base/format.h"
#include "brask/client/errors.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"

namespace brask::client {

// Takes a plain int, so a value outside the known modes still gets a printable name.
std::string LBModeString(int mode) {
  switch (mode) {
    case kRoundRobin:
      return "RoundRobin";
    case kHash:
      return "Hash";
    case kRemote:
      return "Remote";
    case kConHash:
      return "ConHash";
    case kTopKHash:
      return "TopKHash";
    default:
      return "Invalid-LBMode";
  }
}

std::string LBParams::String() const {
  return base::Sprintf("name:%v,svc:%v,catgory:%v,nbest:%v,try:%v", name, svc, catgory, nbest,
                       try_);
}

base::Result<FindResult> rrLB::Find(const LBParams& p) {
  auto s = sd_->findAll(p.version, p.svc, p.logId, p.log);
  if (!s.ok()) {
    if (p.log)
      p.log->Infow("l.sd.findAll failed", "logId", p.logId, "s", p.svc, "e",
                   utils::PeerText(s.status()));
    return s.status();
  }
  if (p.log) p.log->Infow("l.sd.findAll success", "logId", p.logId);
  // A wish for more candidates than nbest takes them further along the same rotation.
  auto [pick, all] = (*s)->addrs.NextInList(p.nbest > 0 ? std::max(p.nbest, p.want) : p.nbest);
  if (p.log) p.log->Infow("fn:Find", "adds", utils::PeerList(pick), "logId", p.logId);
  if (pick.empty()) {
    if (p.log) p.log->Infow("can't take enough addrs", "logId", p.logId);
    return EINVALIDLADDR();
  }
  return FindResult{std::move(pick), std::move(all)};
}

base::Result<FindResult> hashLB::Find(const LBParams& p) {
  // Without a key there is nothing to hash, so the rotation decides instead.
  if (p.hashKey.empty()) return rr_.Find(p);
  if (p.log) p.log->Infow("get hashKey", "fn", "Find", "strategy", "hash", "hashKey", p.hashKey);
  auto s = sd_->findAll(p.version, p.svc, p.logId, p.log);
  if (!s.ok()) {
    if (p.log)
      p.log->Infow("l.sd.findAll failed", "logId", p.logId, "s", p.svc, "e",
                   utils::PeerText(s.status()));
    return s.status();
  }
  std::vector<std::string> all = (*s)->addrs.NextInList(0).first;
  int64_t hash = 0;
  // The sum ignores byte order, so "ab" and "ba" start at the same address.
  for (unsigned char c : p.hashKey) hash += c;
  if (all.empty()) {
    if (p.log) p.log->Infow("can't take enough addrs", "logId", p.logId);
    return EINVALIDLADDR();
  }
  const int64_t n = static_cast<int64_t>(all.size());
  std::vector<std::string> pick;
  int64_t ix = 0;
  // Asking for more than exist yields the whole list in its own order, with ix left at 0; nbest
  // equal to n still starts at the key's index.
  if (p.nbest > n) {
    pick = all;
  } else {
    // For key "ab" the sum is 97 + 98 = 195; with 4 addresses ix is 3, so nbest 2 picks indexes 3
    // and 0, and want 3 adds index 1.
    ix = hash % n;
    for (int64_t i = 0; i < p.nbest; ++i)
      pick.push_back(all[static_cast<std::size_t>((ix + i) % n)]);
    // More candidates for the front's attempts: the next addresses of the list, each once.
    if (!pick.empty())
      for (int64_t i = p.nbest; i < std::min(p.want, n); ++i)
        pick.push_back(all[static_cast<std::size_t>((ix + i) % n)]);
  }
  if (p.log) {
    p.log->Infow("hashLb getNbest", "fn", "getNbest", "addrs", utils::PeerList(pick), "addrsTmp",
                 utils::PeerList(all), "ix", ix, "nbest", p.nbest, "logId", p.logId);
  }
  if (pick.empty()) {
    if (p.log) p.log->Infow("can't take enough addrs", "logId", p.logId);
    return EINVALIDLADDR();
  }
  return FindResult{std::move(pick), {}};
}

consistencyHashLB::consistencyHashLB(std::shared_ptr<serviceDiscovery> sd) : sd_(std::move(sd)) {
  sd_->AddCallback(
      [this](const std::string& svc, const std::string& event,
             const std::vector<std::string>& addrs) { updateHashCircle(svc, event, addrs); });
}

void consistencyHashLB::updateHashCircle(const std::string& svc, const std::string& event,
                                         const std::vector<std::string>& addrs) {
  if (event != "INSTANCEADDED" && event != "INSTANCEREMOVE") return;
  std::shared_ptr<ConsistentRing> ring;
  {
    std::shared_lock lk(mu_);
    auto it = hashCircles_.find(svc);
    if (it != hashCircles_.end()) ring = it->second;
  }
  if (!ring) {
    // A removal for a service without a ring has nothing to undo, so it must not create an empty
    // one.
    if (event != "INSTANCEADDED") return;
    std::unique_lock lk(mu_);
    auto& slot = hashCircles_[svc];
    // Another thread may have created the ring between the two locks; replacing it would lose the
    // members already added there.
    if (!slot) slot = std::make_shared<ConsistentRing>();
    ring = slot;
  }
  // mu_ covers only the map; the copied shared_ptr keeps the ring alive while it is changed after
  // the lock is released.
  for (const auto& a : addrs) {
    if (event == "INSTANCEADDED") {
      ring->Add(a);
    } else {
      ring->Remove(a);
    }
  }
}

base::Result<FindResult> consistencyHashLB::Find(const LBParams& p) {
  auto s = sd_->findAll(p.version, p.svc, p.logId, p.log);
  if (!s.ok()) return s.status();
  std::shared_ptr<ConsistentRing> ring;
  {
    std::shared_lock lk(mu_);
    auto it = hashCircles_.find(p.svc);
    if (it != hashCircles_.end()) ring = it->second;
  }
  // A successful lookup is not enough: the ring exists only once an INSTANCEADDED event for this
  // service has been handled.
  if (!ring) return EINAILIDSVC();
  // The key's member first; a wish for more adds the next members of the ring, so that a member
  // set aside sends its keys to the next one.
  auto members = ring->GetN(p.hashKey, static_cast<std::size_t>(std::max<int64_t>(1, p.want)));
  return FindResult{std::move(members), {}};
}

}  // namespace brask::client
