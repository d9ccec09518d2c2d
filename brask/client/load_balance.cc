#include "brask/client/load_balance.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "brask/client/cleaner.h"
#include "brask/client/errors.h"
#include "brask/client/remote_lb.h"
#include "brask/client/topk_lb.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"

namespace brask::client {

namespace {

constexpr std::string_view kTmpNode = "_TmpNode";

// The host part of "host:port" (the whole text when there is no colon).
std::string_view HostPart(std::string_view addr) {
  std::size_t c = addr.rfind(':');
  return c == std::string_view::npos ? addr : addr.substr(0, c);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const base::Status& DeadlinePassed() {
  static const base::Status* s = new base::Status("context deadline exceeded");
  return *s;
}

// Every candidate failed lately and was dialled in its wait already.
const base::Status& AllSetAside() {
  static const base::Status* s = new base::Status(
      "connection error: every address failed lately and waits for its back-off to end");
  return *s;
}

bool Passed(const connPool::Deadline& d) { return d && std::chrono::steady_clock::now() >= *d; }

// The operation whose set-aside addresses a lookup moves last, and whose misses count. In the hash
// modes none: a key's calls stay with its member however slow (only that member may run them); a
// failed member is set aside all the same.
std::string SlowOp(int mode, const LBParams& p) {
  return mode == kHash || mode == kConHash ? std::string() : p.op;
}

// The candidates without repeats, in their order.
std::vector<std::string> Distinct(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& a : in)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

bool Hex(std::string_view s, unsigned& out) {
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

}  // namespace

std::unique_ptr<loadBalance> loadBalance::newLB(std::shared_ptr<utils::Logger> log,
                                                int64_t conn_retry, int mode,
                                                const std::vector<ConOpt>& opts,
                                                base::Clock& clock) {
  conOption o;
  for (const auto& f : opts)
    if (f) f(o);
  if (log) log->Infof("NewLB mode: %d", mode);
  utils::dbgLoggerStd().Printf("lb mode:%v\n", mode);
  std::unique_ptr<LBI> lbi;
  auto sd = std::make_shared<serviceDiscovery>(o.fm);
  if (mode == kRemote) {  // shares the front's pool, so the front is made first
    auto lb = std::make_unique<loadBalance>(log, conn_retry, mode, nullptr, opts);
    lb->lbi_ = std::make_unique<remoteLB>(sd, lb->conns_, o.lbretry, o.lbtimeout);
    lb->Watch(sd);
    return lb;
  }
  switch (mode) {
    case kRoundRobin:
      lbi = std::make_unique<rrLB>(sd);
      break;
    case kHash:
      lbi = std::make_unique<hashLB>(sd);
      break;
    case kConHash:
      lbi = std::make_unique<consistencyHashLB>(sd);
      break;
    case kTopKHash: {
      auto topk = topKLB::newTopKLB(o, sd, clock);
      if (!topk) return nullptr;
      auto lb = std::make_unique<loadBalance>(std::move(log), conn_retry, mode, nullptr, opts);
      lb->topk_ = topk.get();
      lb->lbi_ = std::move(topk);
      lb->Watch(sd);
      return lb;
    }
    default:  // the other modes are not built here
      return nullptr;
  }
  auto lb = std::make_unique<loadBalance>(std::move(log), conn_retry, mode, std::move(lbi), opts);
  lb->Watch(sd);
  return lb;
}

void loadBalance::Watch(std::shared_ptr<serviceDiscovery> sd) {
  // The discovery lives with the balancer, which the front owns.
  sd->AddInsertCallback([this](const std::string& addr) { backoff_.Forget(addr); });
  sd->SetReached([this](const std::string& addr) { return backoff_.Reached(addr, kReached); });
  sd_ = std::move(sd);
}

loadBalance::loadBalance(std::shared_ptr<utils::Logger> log, int64_t conn_retry, int mode,
                         std::unique_ptr<LBI> lbi, const std::vector<ConOpt>& opts)
    : conns_(opts),
      backoff_(base::Clock::Real(), mode != kRemote),
      trials_(std::make_unique<addrTrials>(backoff_, conns_, mode == kRemote)),
      lbi_(std::move(lbi)),
      log_(std::move(log)),
      r_(conn_retry + 1),
      mode_(mode),
      visits_(
          std::make_shared<cleaner>(std::chrono::milliseconds(conns_.option().lc), conns_, log_)) {}

loadBalance::~loadBalance() { Stop(); }

void loadBalance::Stop() {
  if (topk_) topk_->Stop();
  trials_->Stop();
  visits_->Stop();
  conns_.Stop();
}

std::pair<std::string, bool> loadBalance::tmpNode(const std::string& addr) {
  if (log_) log_->Infow("loadBalance.tmpNode", "addr", utils::PeerText(addr));
  if (addr.find(kTmpNode) == std::string::npos) return {addr, false};
  std::string out;
  out.reserve(addr.size());
  for (std::size_t i = 0; i < addr.size();) {
    if (addr.compare(i, kTmpNode.size(), kTmpNode) == 0) {
      i += kTmpNode.size();
    } else {
      out += addr[i++];
    }
  }
  return {out, true};
}

// A lookup's steps: ask the balancer, prefer a local address, order the attempts, attempt.
base::Result<ConnPick> loadBalance::findWithID(LBParams& p, const std::string& id) {
  base::Status last;
  FindResult found = Ask(p, last);
  if (!found.candidates.empty()) {
    if (auto local = PreferLocal(p, id, found, last)) return *local;
    if (auto pick = Attempt(p, id, AttemptOrder(p, found), last)) return *pick;
  }
  if (log_) {
    if (const int64_t left = AdmitLine("loadBalance.FindWithID can't find addr", p.name, last);
        left >= 0) {
      log_->Errorw("loadBalance.FindWithID can't find addr", "logId", p.logId, "name", p.name,
                   "addrs", utils::PeerList(found.candidates), "all", utils::PeerList(found.all),
                   "e", utils::PeerText(last), "leftOut", left);
    }
  }
  return last.ok() ? EINVALIDADDR() : last;
}

FindResult loadBalance::Ask(LBParams& p, base::Status& last) {
  FindResult found;
  if (p.want < r_) p.WithWant(r_);  // a candidate for each attempt, where the balancer has them
  if (auto f = lbi_->Find(p); f.ok()) {
    found = std::move(*f);
  } else {
    last = f.status();
  }
  if (!log_) return found;
  if (found.candidates.empty()) {
    if (const int64_t left = AdmitLine("loadBalance.FindWithID name failed", p.name, last);
        left >= 0) {
      log_->Warnw("loadBalance.FindWithID name failed", "logId", p.logId, "name", p.name, "e",
                  utils::PeerText(last), "leftOut", left);
    }
  } else {
    log_->Infow("loadBalance.FindWithID", "logId", p.logId, "name", p.name, "addrs",
                utils::PeerList(found.candidates));
  }
  return found;
}

// A connection to the address for this lookup; a failure sets the address aside.
std::optional<ConnPick> loadBalance::Connect(const LBParams& p, const std::string& id,
                                             const std::string& addr, bool tmp,
                                             base::Status& last) {
  // Addresses a remote balancer names are held only while they are used.
  auto c = conns_.get(addr, id, p.deadline, mode_ == kRemote);
  if (c.ok()) {
    visits_->Visit(addr);
    return ConnPick{tmp, SFConn{*c, addr}};
  }
  last = c.status();
  // A remote balancer's address is its own to judge ("broken" tells it): set aside here, but
  // with no trials of the client's own (the front has none), which would cost a channel per
  // address it ever named.
  // This caller's own deadline ended while the pool's dial goes on for the others waiting on
  // it: set aside for the callers to come, but the dial is not cut, so that each waiter still
  // gets its own deadline's answer.
  const bool own_deadline = p.deadline && std::chrono::steady_clock::now() >= *p.deadline;
  if (own_deadline) {
    backoff_.Refused(addr);
    if (mode_ != kRemote && sd_) sd_->KeptFailed(addr);
  } else if (mode_ == kRemote) {
    backoff_.Refused(addr);
    conns_.remove(addr);
  } else {
    Failed(addr);
  }
  if (log_) {
    if (const int64_t left = AdmitLine("lb.conns.Get failed", addr, last); left >= 0)
      log_->Warnw("lb.conns.Get failed", "addr", utils::PeerText(addr), "logId", p.logId, "e",
                  utils::PeerText(last), "leftOut", left);
  }
  return std::nullopt;
}

// Local preference: an address on the caller's own host, unless this is a retry, the balancer
// is the top-K one or the own address is unknown. An address set aside (for the call's operation)
// is not preferred.
std::optional<ConnPick> loadBalance::PreferLocal(const LBParams& p, const std::string& id,
                                                 const FindResult& found, base::Status& last) {
  if (p.retry || mode_ == kTopKHash) {
    if (log_) log_->Infow("loadBalance.FindWithID,ignore local address first", "logId", p.logId);
    return std::nullopt;
  }
  if (p.localIp.empty()) return std::nullopt;
  if (log_) {
    log_->Infow("loadBalance.FindWithID,about to use local address first", "logId", p.logId, "name",
                p.name, "nbest", p.nbest, "localIp", p.localIp, "retry", p.retry);
  }
  for (const auto& addr : found.all) {
    if (HostPart(addr) != p.localIp || backoff_.SetAside(addr) ||
        backoff_.SetAside(addr, SlowOp(mode_, p)))
      continue;
    if (Passed(p.deadline)) break;
    if (log_) {
      log_->Infow("loadBalance.FindWithID,found an peerAddr that is the same as the local address",
                  "logId", p.logId, "addr", utils::PeerText(addr));
    }
    if (auto pick = Connect(p, id, addr, false, last)) return pick;
  }
  return std::nullopt;
}

// The attempts go over the distinct candidates, the set-aside ones (as a whole or for the call's
// operation) last. In round robin, a turn that was such an address's goes to the ring's other
// addresses one after the other, so that its share is spread over them instead of all going to
// its successor.
std::vector<std::string> loadBalance::AttemptOrder(const LBParams& p, const FindResult& found) {
  const std::vector<std::string> distinct = Distinct(found.candidates);
  const std::string op = SlowOp(mode_, p);
  std::vector<std::string> order = backoff_.Order(distinct, op, p.deadline);
  // The first candidate is avoided: set aside, or set aside for the operation and not this call's
  // trial of it.
  const bool avoided = backoff_.SetAside(distinct.front()) || order.front() != distinct.front();
  if (mode_ != kRoundRobin || !avoided) return order;
  std::vector<std::string> fresh = backoff_.InUseOf(found.all, op);
  if (fresh.empty()) return order;
  const std::size_t k = static_cast<std::size_t>(spread_.fetch_add(1) % fresh.size());
  std::rotate(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(k), fresh.end());
  for (const auto& a : order)  // the set-aside candidates stay last
    if (std::find(fresh.begin(), fresh.end(), a) == fresh.end()) fresh.push_back(a);
  return fresh;
}

// At most r attempts, each distinct address once, within the call's deadline. A set-aside
// address is dialled only as the one dial of its wait for all the client's callers; when none
// may be, the lookup fails at once.
std::optional<ConnPick> loadBalance::Attempt(const LBParams& p, const std::string& id,
                                             const std::vector<std::string>& order,
                                             base::Status& last) {
  bool dialled = false;
  for (std::size_t i = 0; i < order.size() && static_cast<int64_t>(i) < r_; ++i) {
    if (Passed(p.deadline)) {
      last = DeadlinePassed();
      return std::nullopt;
    }
    const std::string& cand = order[i];
    auto [addr, tmp] = tmpNode(cand);
    if (!backoff_.MayDial(addr)) continue;
    dialled = true;
    if (log_) {
      log_->Infof("loadBalance.findWithID id: %s, addr:%s,lb.r:%v", p.logId, utils::PeerText(cand),
                  r_);
    }
    if (auto pick = Connect(p, id, addr, tmp, last)) return pick;
  }
  if (!dialled) last = AllSetAside();
  return std::nullopt;
}

// A failed connection: the address is set aside and its pooled connections go, so that they
// do not reconnect to it in the background (its trials say when it is back).
void loadBalance::Failed(const std::string& addr) {
  backoff_.Refused(addr);
  conns_.remove(addr);
  if (sd_) sd_->KeptFailed(addr);
}

void loadBalance::TimedOut(const std::string& addr, const std::string& op,
                           std::chrono::milliseconds wait) {
  // The third miss in a row while others answer sets it aside for the operation (then a caller's
  // call of it at each wait's end is its trial); otherwise a ping finds out whether it answers at
  // all.
  const std::string counted = mode_ == kHash || mode_ == kConHash ? std::string() : op;
  if (counted.empty() || !backoff_.Missed(addr, counted, wait)) trials_->Suspect(addr);
}

int64_t loadBalance::AdmitLine(std::string_view name, std::string_view where,
                               const base::Status& error) {
  std::string kind(name);
  kind += '\x1f';
  kind += where;
  kind += '\x1f';
  kind += error.text().substr(0, 64);
  return lines_.Admit(kind, base::Clock::Real().Now());
}

base::Result<std::string> HandleAddr(const std::string& handle) {
  if (handle.size() < 13) return EBADHANDLE();
  unsigned part[4], port;
  for (int i = 0; i < 4; ++i)
    if (!Hex(std::string_view(handle).substr(1 + 2 * i, 2), part[i])) return EBADHANDLE();
  if (!Hex(std::string_view(handle).substr(9, 4), port)) return EBADHANDLE();
  return base::Sprintf("%d.%d.%d.%d:%d", part[0], part[1], part[2], part[3], port);
}

base::Result<SFConn> loadBalance::findWithHandle(const std::string& handle,
                                                 connPool::Deadline deadline) {
  auto addr = HandleAddr(handle);
  if (!addr.ok()) return addr.status();
  // One dial: the same address again would only be refused again.
  if (Passed(deadline)) return EBADADDR();
  if (log_) {
    log_->Infof("loadBalance.FindWithHandle name: %s, addr:%s", utils::PeerText(handle), *addr);
  }
  auto c = conns_.get(*addr, "", deadline);
  if (!c.ok()) return EBADADDR();
  visits_->Visit(*addr);
  return SFConn{*c, *addr};
}

base::Result<SFConn> loadBalance::findConn(const std::string& addr, const std::string& log_id,
                                           connPool::Deadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  auto c = conns_.get(addr, "", deadline);
  if (!c.ok()) {
    Failed(addr);
    if (log_ && AdmitLine("CallWithAddr:findConn", addr, c.status()) >= 0) {
      log_->Errorw("CallWithAddr:findConn", "error", utils::PeerText(c.status()), "addr",
                   utils::PeerText(addr), "logId", log_id, "dur",
                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    }
    return c.status();
  }
  visits_->Visit(addr);
  return SFConn{*c, addr};
}

void loadBalance::update(const std::string& svc, const std::string& addr, int32_t code, bool,
                         int64_t dur_ns, int64_t vcpu) {
  // Only the top-K balancer keeps load figures; the other modes take no feedback.
  if (topk_) topk_->updateData(svc, addr, code, dur_ns, vcpu);
}

void loadBalance::StartTasks() {
  if (topk_) topk_->StartPing();
}

}  // namespace brask::client
