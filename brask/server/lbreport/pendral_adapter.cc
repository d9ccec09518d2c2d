#include "brask/server/lbreport/pendral_adapter.h"
#include "brask/server/lbreport/pendral_adapter_testing.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/format.h"
#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/utils/config.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/handler.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"

namespace brask::server {
namespace {

using base::Sprintf;

constexpr auto kCallTimeout = std::chrono::seconds(1);  // every report call
constexpr auto kOfflineWait = std::chrono::seconds(1);  // offline waits for its sends

// The discovery client holds its handler; this one holds the detector weakly, so the detector
// (which owns the discovery manager) is not kept alive by its own manager.
class WeakHandler final : public pelkin::common::ServiceChangedHandler {
 public:
  explicit WeakHandler(std::weak_ptr<detector> d) : d_(std::move(d)) {}
  bool OnServiceConfigChanged(const std::string& name, const std::string& version,
                              const pelkin::common::ServiceConfig& config) override {
    auto d = d_.lock();
    return d ? d->OnServiceConfigChanged(name, version, config) : true;
  }
  bool OnServiceInstanceChanged(
      const std::string& name, const std::string& version,
      const std::vector<pelkin::common::ServiceInstanceChangedEvent>& events) override {
    auto d = d_.lock();
    return d ? d->OnServiceInstanceChanged(name, version, events) : true;
  }
  bool OnServiceInstanceConfigChanged(
      const std::string& name, const std::string& version, const std::string& instance,
      const pelkin::common::ServiceInstanceConfig& config) override {
    auto d = d_.lock();
    return d ? d->OnServiceInstanceConfigChanged(name, version, instance, config) : true;
  }

 private:
  std::weak_ptr<detector> d_;
};

std::string UnitText(const SvcUnit& u) { return "{" + u.Svc + " " + u.SubSvc + "}"; }

void StdoutLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// ---- detector ----

detector::detector(std::shared_ptr<utils::FindManger> fm) : pelkinInst(std::move(fm)) {}

detector::~detector() {
  if (pelkinInst) utils::DestroyPelkin(*pelkinInst);
}

std::vector<std::string> detector::getAll() const {
  std::lock_guard lk(mu_);
  return {addrCache.begin(), addrCache.end()};
}

void detector::Fill(const std::vector<std::string>& addrs) {
  std::lock_guard lk(mu_);
  for (const auto& a : addrs) addrCache.insert(a);
  for (const auto& [a, add] : early_) {
    if (add)
      addrCache.insert(a);
    else
      addrCache.erase(a);
  }
  early_.clear();
  filled_ = true;
}

void detector::Apply(const std::string& addr, bool add) {
  std::lock_guard lk(mu_);
  if (!filled_) early_.emplace_back(addr, add);
  if (add)
    addrCache.insert(addr);
  else
    addrCache.erase(addr);
}

bool detector::OnServiceConfigChanged(const std::string& name, const std::string& version,
                                      const pelkin::common::ServiceConfig& config) {
  StdoutLine("OnServiceConfigChanged " + name + " " + version + " {" + config.JsonConfig + "}");
  return true;
}

bool detector::OnServiceInstanceChanged(
    const std::string&, const std::string&,
    const std::vector<pelkin::common::ServiceInstanceChangedEvent>& events) {
  for (const auto& e : events) {
    const bool add = e.EventType == pelkin::common::INSTANCEADDED;
    if (!add && e.EventType != pelkin::common::INSTANCEREMOVE) continue;
    for (const auto& inst : e.ServerList) {
      if (!inst) continue;
      Apply(inst->Addr, add);
      utils::StdLine((add ? "OnServiceInstanceChanged insert addrs: "
                          : "OnServiceInstanceChanged delete addrs: ") +
                     inst->Addr);
    }
  }
  return true;
}

bool detector::OnServiceInstanceConfigChanged(const std::string& name, const std::string& version,
                                              const std::string& instance,
                                              const pelkin::common::ServiceInstanceConfig& config) {
  StdoutLine("OnServiceInstanceConfigChanged " + name + " " + version + " " + instance + " {" +
             (config.IsValid ? "true" : "false") + " " + config.UserConfig + "}");
  Apply(instance, config.IsValid);
  utils::StdLine((config.IsValid ? "OnServiceInstanceConfigChanged insert adddr:  "
                                 : "OnServiceInstanceConfigChanged delete adddr:  ") +
                 instance);
  return true;
}

base::Result<std::shared_ptr<detector>> newDetector(const std::string& cfgUrl,
                                                    const std::string& cfgPrj,
                                                    const std::string& cfgGroup,
                                                    const std::string& cfgName,
                                                    std::shared_ptr<utils::Logger> log) {
  auto opt = utils::NewCfgOption({utils::WithCfgTick(std::chrono::seconds(1)),
                                  utils::WithCfgSessionTimeOut(std::chrono::seconds(1)),
                                  utils::WithCfgURL(cfgUrl), utils::WithCfgCachePath("."),
                                  utils::WithCfgCacheConfig(true), utils::WithCfgCacheService(true),
                                  utils::WithCfgPrj(cfgPrj), utils::WithCfgGroup(cfgGroup),
                                  utils::WithCfgLog(std::move(log))});
  auto fm = utils::NewPelkin(*opt);
  if (!fm.ok()) return fm.status();
  auto d = std::make_shared<detector>(*fm);
  auto answer = (*fm)->UseSrvAndSub("1.0.0", cfgName, std::make_shared<WeakHandler>(d));
  if (!answer.ok()) return answer.status();
  std::vector<std::string> addrs;
  for (const auto& [key, service] : *answer) {
    if (!service.ProviderList) continue;
    for (const auto& inst : *service.ProviderList)
      if (inst) addrs.push_back(inst->Addr);
  }
  d->Fill(addrs);
  return d;
}

// ---- options ----

PendralAdapterCfgOpt WithPendralAdapterMode(int v) {
  return [v](pendralAdapter& a) { a.mode_ = v; };
}
PendralAdapterCfgOpt WithPendralAdapterLbApiVersion(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.apiversion = v; };
}
PendralAdapterCfgOpt WithPendralAdapterLbName(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.lbname = v; };
}
PendralAdapterCfgOpt WithPendralAdapterLbPrj(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.lbprj = v; };
}
PendralAdapterCfgOpt WithPendralAdapterLbGro(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.lbgro = v; };
}
PendralAdapterCfgOpt WithPendralAdapterAddr(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.addr = v; };
}
PendralAdapterCfgOpt WithPendralAdapterSvcAndSubSvc(std::string svc, std::string subSvc) {
  return [svc = std::move(svc), subSvc = std::move(subSvc)](pendralAdapter& a) {
    std::lock_guard lk(a.pair_mu_);
    a.svc = a.originalSvc = svc;
    a.subsvc = a.originalSubSvc = subSvc;
    auto extra = utils::addExtraTag("", {{"rawSvc", svc}, {"rawSubSvc", subSvc}});
    a.extra_ = extra.ok() ? *extra : std::string();
  };
}
PendralAdapterCfgOpt WithPendralAdapterSubsvc(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) {
    std::lock_guard lk(a.pair_mu_);
    a.subsvc = v;
  };
}
PendralAdapterCfgOpt WithPendralAdapterPelkinTtl(std::chrono::nanoseconds v) {
  return [v](pendralAdapter& a) { a.pelkinTtl = v; };
}
PendralAdapterCfgOpt WithPendralAdapterBackEnd(int v) {
  return [v](pendralAdapter& a) { a.backend = v; };
}
PendralAdapterCfgOpt WithPendralAdapterTimeout(std::chrono::nanoseconds v) {
  return [v](pendralAdapter& a) { a.timeout_ = v; };
}
PendralAdapterCfgOpt WithPendralAdapterBootConfig(BootConfig v) {
  return [v = std::move(v)](pendralAdapter& a) { a.bc = v; };
}
PendralAdapterCfgOpt WithPendralAdapterSvcIp(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.svcIp = v; };
}
PendralAdapterCfgOpt WithPendralAdapterCloudId(std::string v) {
  return [v = std::move(v)](pendralAdapter& a) { a.cloud = v; };
}
PendralAdapterCfgOpt WithPendralAdapterTask(int64_t v) {
  return [v](pendralAdapter& a) { a.pendralTask = v; };
}
PendralAdapterCfgOpt WithPendralAdapterSvcPort(int32_t v) {
  return [v](pendralAdapter& a) { a.svcPort = v; };
}

// ---- adapter ----

pendralAdapter::pendralAdapter(Seams seams)
    : seams_(std::move(seams)), flag_(seams_.report_flag ? seams_.report_flag : &own_flag_) {}

pendralAdapter::~pendralAdapter() {
  {
    std::lock_guard lk(lanes_mu_);
    closed_ = true;
  }
  lanes_cv_.notify_all();
  for (auto& t : consumers_) t.request_stop();
  consumers_.clear();  // joins; a call in progress ends within its 1 s
  detectors_.clear();
  if (cli) client::DestroyClient(*cli);
}

pendralAdapter::Pair pendralAdapter::Current() const {
  std::lock_guard lk(pair_mu_);
  return Pair{svc, subsvc, fromSvc, fromSubSvc};
}

base::Status pendralAdapter::Init(const std::vector<PendralAdapterCfgOpt>& opts) {
  for (const auto& o : opts)
    if (o) o(*this);
  if (!able_) {
    utils::StdLine("pendral not enable");
    return base::Status();
  }
  const CfgMeta& m = bc.CfgData;
  utils::StdLine(Sprintf("pendral init->cfgName:%v,companion:%v,prj:%v,grp:%v,srv:%v,ver:%v",
                         m.CfgName, utils::MaskUrl(m.CompanionUrl), m.Project, m.Group, m.Service,
                         m.Version));
  auto c = client::NewClient("lbv2", mode_,
                             {utils::WithCfgCacheService(true), utils::WithCfgCacheConfig(true),
                              utils::WithCfgCachePath("."), utils::WithCfgName(m.CfgName),
                              utils::WithCfgURL(m.CompanionUrl), utils::WithCfgPrj(m.Project),
                              utils::WithCfgGroup(m.Group), utils::WithCfgService(m.Service),
                              utils::WithCfgVersion(m.Version), utils::WithCfgSvcIp(svcIp),
                              utils::WithCfgSvcPort(svcPort)});
  if (!c.ok()) return base::Status(Sprintf("InitClient fail err:%v", c.status()));
  cli = *c;
  caller = client::NewCaller(cli);
  caller->WithApiVersion(apiversion);

  const std::string prj = lbprj.empty() ? m.Project : lbprj;
  const std::string gro = lbgro.empty() ? m.Group : lbgro;
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t comma = lbname.find(',', start);
    names.push_back(lbname.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  utils::StdLine(Sprintf("pendral detector params,prj:%v,gro:%v,nam:%v", prj, gro, names));
  const DetectorFactory& make =
      seams_.new_detector ? seams_.new_detector : DetectorFactory(newDetector);
  for (const auto& name : names) {
    auto d = make(m.CompanionUrl, prj, gro, name, cli->Log());
    if (!d.ok()) return base::Status(Sprintf("init detector fail err:%v", d.status()));
    detectors_.push_back(*d);
  }

  // The writer: `backend` consumers that live as long as the adapter.
  cli->Log()->Infow("about to start writer", "backend", backend);
  for (int i = 0; i < backend; ++i)
    consumers_.emplace_back([this](std::stop_token st) { Consume(st); });
  return base::Status();
}

int pendralAdapter::TierLocked(const std::string& target) const {
  auto it = last_.find(target);
  if (it == last_.end()) return kNew;
  return it->second ? kGood : kFailing;
}

bool pendralAdapter::TakeLocked(std::string& target, int& tier) {
  const int failing_limit = backend > 1 ? backend - 1 : backend;
  for (int t = kGood; t <= kFailing; ++t) {
    if (ready_[t].empty()) continue;
    if (t == kFailing && failing_busy_ >= failing_limit) return false;
    target = std::move(ready_[t].front());
    ready_[t].pop_front();
    tier = t;
    if (t == kFailing) ++failing_busy_;
    return true;
  }
  return false;
}

bool pendralAdapter::Queue(Task t) {
  {
    std::lock_guard lk(lanes_mu_);
    if (closed_) return false;
    auto [it, made] = lanes_.try_emplace(t.target);
    Lane& lane = it->second;
    if (static_cast<int64_t>(lane.q.size()) >= pendralTask) {
      if (made) lanes_.erase(it);
      return false;
    }
    lane.q.push_back(std::move(t));
    if (lane.busy || lane.q.size() > 1) return true;  // already waiting or being served
    ready_[TierLocked(it->first)].push_back(it->first);
  }
  lanes_cv_.notify_all();
  return true;
}

void pendralAdapter::Consume(std::stop_token st) {
  for (;;) {
    Task t;
    std::string target;
    int tier = kNew;
    {
      std::unique_lock lk(lanes_mu_);
      if (!lanes_cv_.wait(lk, st, [&] { return closed_ || TakeLocked(target, tier); }) || closed_)
        return;
      Lane& lane = lanes_[target];
      t = std::move(lane.q.front());
      lane.q.pop_front();
      lane.busy = true;
    }
    cli->Log()->Debugw("receive task");
    std::optional<bool> sent;
    if (cli->lb().backoff().SetAside(target)) {
      // Its connection failed a moment ago: this send is dropped, the instance's next report
      // after its trial found it back tries again.
      cli->Log()->Infow("report passed over", "addr", utils::PeerText(target));
    } else {
      sent = Send(t);
    }
    if (t.done) t.done->Done();
    {
      std::lock_guard lk(lanes_mu_);
      if (tier == kFailing) --failing_busy_;
      if (sent) last_[target] = *sent;
      auto it = lanes_.find(target);
      it->second.busy = false;
      if (it->second.q.empty()) {
        lanes_.erase(it);
      } else {
        ready_[TierLocked(target)].push_back(target);
      }
    }
    lanes_cv_.notify_all();
  }
}

base::Status pendralAdapter::report(AuthInfoFn getAuthInfo) {
  if (!able_) return base::Status();
  const Pair p = Current();
  return setServer({p.fromSvc, p.fromSubSvc}, p.svc, p.subsvc, addr, std::move(getAuthInfo), "1");
}

base::Status pendralAdapter::offline() {
  if (!able_) return base::Status();
  const Pair p = Current();
  auto done = std::make_shared<base::WaitGroup>();
  (void)setServer({p.svc, p.subsvc}, p.svc, p.subsvc, addr, nullptr, "0", done);
  // The process ends soon after: give the "live 0" calls their time, at most 1 s.
  if (!done->WaitFor(kOfflineWait)) cli->Log()->Warnw("offline reports still pending");
  return base::Status();
}

base::Status pendralAdapter::setServer(const SvcUnit& from, const std::string& svc_,
                                       const std::string& subsvc_, const std::string& addr_,
                                       AuthInfoFn getAuthInfo, const std::string& live,
                                       const std::shared_ptr<base::WaitGroup>& done) {
  if (!able_) return base::Status();
  utils::Logger& log = *cli->Log();
  log.Infow("fn:setServer", "from", UnitText(from), "svc", svc_, "subsvc", subsvc_, "addr", addr_);
  std::vector<std::string> targets;
  for (const auto& d : detectors_)
    for (auto& a : d->getAll()) targets.push_back(std::move(a));
  log.Infow("get reportAddrs", "lbname", lbname, "addrs", utils::PeerList(targets));
  {
    // Outcomes are kept only for the instances known now.
    std::lock_guard lk(lanes_mu_);
    std::erase_if(last_, [&](const auto& kv) {
      return std::find(targets.begin(), targets.end(), kv.first) == targets.end();
    });
  }
  std::call_once(setServerOnce,
                 [&] { utils::StdLine(Sprintf("start reporting->target:%v", targets)); });
  for (const auto& target : targets) {
    if (cli->lb().backoff().SetAside(target)) {
      log.Infow("report passed over", "lbname", lbname, "addr", utils::PeerText(target));
      continue;
    }
    log.Infow("report task", "lbname", lbname, "addr", utils::PeerText(target));
    if (done) done->Add(1);
    if (!Queue(Task{from, svc_, subsvc_, addr_, live, getAuthInfo, target, done})) {
      if (done) done->Done();
      log.Warnw("taskInChan overflow", "addr", utils::PeerText(target));
    }
  }
  log.Debugw("create report ctx", "timeout(ns)", static_cast<int64_t>(timeout_.count()));
  return base::Status();
}

bool pendralAdapter::Send(const Task& t) {
  utils::Req req = client::NewReq();
  req.SetParam("cloud", cloud);
  req.SetParam("extra", extra_);
  req.SetParam("moveFromSvc", t.from.Svc);
  req.SetParam("moveFromSubSvc", t.from.SubSvc);
  req.SetParam("svc", t.svc);
  req.SetParam("subsvc", t.subsvc);
  req.SetParam("addr", t.addr);
  req.SetParam("live", t.live);
  for (const auto& [k, v] : LbReportExtPairs()) req.SetParam(k, v);
  const AuthInfo counts = t.getAuthInfo ? t.getAuthInfo() : AuthInfo{};
  req.SetParam("total", std::to_string(counts.total));
  req.SetParam("best", std::to_string(counts.best));
  req.SetParam("idle", std::to_string(counts.idle));
  client::CallResult r = caller->CallWithAddr(lbname, client::LBOPSET, t.target, req, kCallTimeout);
  if (r.code == 0 && r.err.ok()) {
    FilterMoveTo(r.res);
    flag_->store(1);
    return true;
  }
  flag_->store(0);
  cli->Log()->Errorw("fn:setServer h.caller.CallWithAddr", "errcode", r.code, "err",
                     utils::PeerText(r.err), "addr", utils::PeerText(t.target));
  return false;
}

void pendralAdapter::FilterMoveTo(const utils::Res& res) {
  const auto [to_svc, svc_ok] = res.GetParam("moveToSvc");
  const auto [to_sub, sub_ok] = res.GetParam("moveToSubSvc");
  utils::Logger* log = cli ? cli->Log().get() : nullptr;
  if (!svc_ok || !sub_ok || to_svc.empty() || to_sub.empty()) {
    if (log) {
      log->Infow("fn:FilterMoveTo", "moveToSvcOk", svc_ok, "moveToSubSvcOk", sub_ok, "moveToSvc",
                 to_svc, "moveToSubSvc", to_sub);
    }
    return;
  }
  Pair now;
  {
    std::lock_guard lk(pair_mu_);
    fromSvc = svc;
    fromSubSvc = subsvc;
    svc = to_svc;
    subsvc = to_sub;
    if (svc == originalSvc && subsvc == originalSubSvc) {
      fromSvc.clear();
      fromSubSvc.clear();
    }
    now = Pair{svc, subsvc, fromSvc, fromSubSvc};
  }
  if (log) {
    log->Infow("fn:FilterMoveTo", "fromSvc", now.fromSvc, "fromSubSvc", now.fromSubSvc, "svc",
               now.svc, "subsvc", now.subsvc, "originalSvc", originalSvc, "originalSubSvc",
               originalSubSvc);
  }
}

client::Client* TEST_PendralPeer::client(const pendralAdapter& a) { return a.cli.get(); }

}  // namespace brask::server
