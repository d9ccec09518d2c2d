/*
 * Sends session counts per appid to a remote service, batched so that appids hashing to the same
 * server share one call. Init builds a framework client and publishes it in a ReportManager;
 * Report then groups the counts and sends the groups in turn, and Fini withdraws the manager and
 * destroys the client with it. A reader-writer lock and a started flag keep the manager alive
 * while a report uses it.
 */
#include "sprell/report/report.h"

#include <mutex>

#include "base/format.h"
#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"

namespace sprell::report {

base::Result<std::shared_ptr<brask::client::Client>> newBraskClient(const InitOption& o,
                                                                    const std::string& cfgName,
                                                                    const std::string& cname) {
  namespace u = brask::utils;
  return brask::client::NewClient(
      cname, o.cfgMode,
      {u::WithCfgName(cfgName), u::WithCfgURL(o.companionUrl), u::WithCfgPrj(o.project),
       u::WithCfgGroup(o.group), u::WithCfgService(o.service), u::WithCfgVersion(o.version),
       u::WithCfgCacheService(o.isCacheService), u::WithCfgCacheConfig(o.isCacheConfig),
       u::WithCfgCachePath(o.cachePath)});
}

ReportManager::ReportManager(std::string channel_, std::shared_ptr<brask::client::Client> c,
                             braskParam p_, std::string addr_)
    : channel(std::move(channel_)),
      braskc(std::move(c)),
      p(std::move(p_)),
      addr(std::move(addr_)) {}

ReportManager::~ReportManager() {
  if (braskc) brask::client::DestroyClient(*braskc);
}

// With {a1: 2, a2: 0, b1: 5}, where a1 and a2 map to server X and b1 to Y, the result is X with
// a1="2", a2="0" and Y with b1="5". A count of zero is still sent.
std::map<std::string, brask::utils::Req> ReportManager::classify(const AuthInfo& d) {
  std::map<std::string, brask::utils::Req> out;
  if (!braskc) return out;
  auto caller = brask::client::NewCaller(braskc);
  for (const auto& [appid, count] : d) {
    auto a = caller->GetHashAddr(appid, p.svc);
    if (!a.ok()) continue;  // left out of this report
    auto it = out.find(*a);
    if (it != out.end()) {
      it->second.SetParam(appid, std::to_string(count));
    } else {
      brask::utils::Req req = brask::client::NewReq();
      req.SetParam(appid, std::to_string(count));
      // The map is walked in key order, so this is the group's smallest appid.
      req.SetOp(appid);  // the group's hash key until the call
      out.emplace(*a, std::move(req));
    }
    braskc->Log()->Debugf("addr is %v", brask::utils::PeerText(*a));
  }
  return out;
}

void ReportManager::report(const AuthInfo& d) {
  auto groups = classify(d);
  for (auto& [address, req] : groups) send(req);
}

void ReportManager::send(brask::utils::Req& req) {
  auto caller = brask::client::NewCaller(braskc);
  // The address found by classify is not passed on: the call picks its server again from this key,
  // so one appid stands for its whole group. If the server choice changes in between, the group
  // moves as a whole.
  caller->WithHashKey(req.Op());
  req.Append("", {{"channel", channel}, {"addr", addr}});
  brask::client::CallResult r = caller->Call(p.svc, p.op, req, p.rpcTimeout);
  // A failed group is only logged, so the remaining groups are still sent and Report returns
  // success.
  if (!r.err.ok() || r.code != 0)
    braskc->Log()->Errorf("report | errcode = %d, err=%s", r.code,
                          brask::utils::PeerText(r.err.text()));
}

base::Status Sdk::Init(const std::string& channel, const std::string& addr) {
  if (channel.empty()) {
    brask::utils::StdLine("channel is nil");
    return base::Status();
  }
  if (addr.empty()) {
    brask::utils::StdLine("addr is nil");
    return base::Status();
  }
  auto c = newBraskClient(option_, cfg_name_, ClientName);
  if (!c.ok()) return c.status();
  braskParam p;
  if (auto cfg = (*c)->Cfg()) {
    // Read as milliseconds: 200 gives a limit of 200 ms for each call, not for the whole report.
    // Without a configuration object the default in braskParam stays.
    auto tm = cfg->GetInt64("sprell-report", "timeout");
    p.rpcTimeout = std::chrono::milliseconds(tm.ok() ? *tm : 50);
  }
  auto m = std::make_shared<ReportManager>(channel, *c, p, addr);
  (*c)->Log()->Infof("init sprell sdk success\n");
  // Declared outside the locked block so that the earlier manager, and its client, are destroyed
  // after mu_ is released.
  std::shared_ptr<ReportManager> old;
  {
    std::unique_lock lk(mu_);
    old = std::move(r_);
    r_ = std::move(m);
  }
  // Set only once r_ is in place, so a report that sees the flag does not find an empty manager on
  // first start.
  start_.store(true);
  return base::Status();  // the earlier client, if any, goes with `old`
}

base::Status Sdk::Report(const AuthInfo& authInfo) {
  if (!start_.load()) return base::Status("Report have not inited");
  std::shared_lock lk(mu_);
  // Checked again under the lock, because Fini may have run between the first check and taking it.
  if (!start_.load() || !r_) return base::Status("Report have not inited");
  r_->report(authInfo);
  return base::Status();
}

void Sdk::Fini() {
  // The flag is cleared before waiting for the lock, so new reports are turned away meanwhile; a
  // second call finds it false and returns.
  if (!start_.exchange(false)) return;
  std::shared_ptr<ReportManager> gone;
  {
    std::unique_lock lk(mu_);  // a report in progress ends first
    gone = std::move(r_);
  }
}

Sdk& Default() {
  static Sdk* sdk = new Sdk();  // lives to the end of the process: the engine's stop path uses it
  return *sdk;
}

}  // namespace sprell::report
