/*
 * Turns two configuration sections into running parts of the server: lb into a load reporter and
 * fc into the capacity component. The reporter from the first function can be passed to the
 * second, which hands it to BuildCapacity with the toolbox's settings and stores the results in
 * the toolbox. Both functions need tb.Cfg and tb.Log to be set and report failure through their
 * status.
 */
#include "brask/server/capacity_hook.h"

#include "base/format.h"
#include "brask/server/closer.h"
#include "brask/server/lbreport/lb_adapter.h"
#include "brask/server/process.h"
#include "brask/server/std_lines.h"
#include "brask/server/toolbox.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"

#include "brask/server/session/capacity.h"

namespace brask::server {

base::Result<std::shared_ptr<LbReporter>> BuildLbReporter(ToolBox& tb) {
  const utils::Configure& c = *tb.Cfg;
  if (!c.GetSection("lb")) return std::shared_ptr<LbReporter>();
  auto able = c.GetInt("lb", "able");
  auto strategy = c.GetInt("lb", "lbStrategy");
  auto list = [&](const char* key) -> base::Result<std::vector<std::string>> {
    auto raw = c.GetAsObject("lb", key);
    if (!raw) return c.GetString("lb", key).status();  // the read error of a missing key
    return interface2stringslice(raw.get());
  };
  auto zk = list("zkList");
  auto subs = list("subRouterTypes");
  auto router = c.GetString("lb", "routerType");
  auto redis = c.GetString("lb", "redisHost");
  // For optional keys: a failed read becomes empty text, or 0 in num below, and is not reported.
  auto str = [&](const char* key) {
    auto r = c.GetString("lb", key);
    return r.ok() ? *r : std::string();
  };
  auto num = [&](const char* key) {
    auto r = c.GetInt("lb", key);
    return r.ok() ? static_cast<int>(*r) : 0;
  };
  // A missing or unreadable "able" counts as on. The strategy, zkList, routerType and redisHost
  // must then be readable; with able = 0 they may be absent and empty values take their place. A
  // failed read of subRouterTypes never stops the start.
  const int on = able.ok() ? static_cast<int>(*able) : 1;
  if (on != 0 && (!strategy.ok() || !zk.ok() || !router.ok() || !redis.ok()))
    return base::Status(
        base::Sprintf("lbLbStrategyErr:%v,lbZkListErr:%v,lbRouterTypeErr:%v,lbredishostErr:%v",
                      strategy.status(), zk.status(), router.status(), redis.status()));
  // Built and initialised even when able is 0, so a null reporter means only that the section is
  // absent. The able flag and stop token are set first, so they are in place when Init runs.
  auto lb = std::make_shared<LbAdapter>();
  lb->SetAble(on);
  lb->SetStop(StopToken());
  base::Status st = lb->Init({
      WithLbAdapterSvc(tb.NetManager.HostPort()),
      WithLbAdapterStrategy(strategy.ok() ? static_cast<int>(*strategy) : 0),
      WithLbAdapterZkList(zk.ok() ? *zk : std::vector<std::string>{}),
      WithLbAdapterRoot(str("root")),
      WithLbAdapterRouterType(router.ok() ? *router : ""),
      WithLbAdapterSubRouterTypes(subs.ok() ? *subs : std::vector<std::string>{}),
      WithLbAdapterSRedisHost(redis.ok() ? *redis : ""),
      WithLbAdapterSRedisPasswd(str("redisPasswd")),
      WithLbAdapterMaxActive(num("maxActive")),
      WithLbAdapterMaxIdle(num("maxIdle")),
      WithLbAdapterDb(num("db")),
      WithLbAdapterIdleTimeOut(std::chrono::seconds(num("idleTimeOut"))),
  });
  if (!st.ok()) return base::Status(base::Sprintf("InitErr:%v\n", st));
  const std::string line =
      on != 0 ? base::Sprintf("lbClient.Init success. -> lbClient:%+v\n", lb->Describe())
              : std::string("lb is not enabled\n");
  StdLine(line);
  tb.Log->Infof("%s", line);
  return std::shared_ptr<LbReporter>(lb);
}

base::Result<CapacitySummary> BuildCapacityComponent(ToolBox& tb, base::Clock& clock,
                                                     std::shared_ptr<LbReporter> reporter,
                                                     std::shared_ptr<PendralReporter> reporterv2) {
  CapacitySummary out;
  CapacityDeps deps;
  deps.reporter = std::move(reporter);
  deps.reporterv2 = std::move(reporterv2);
  const CfgMeta& m = tb.Bc.CfgData;
  deps.bc.cfg_mode = static_cast<int>(tb.Bc.CfgMode);
  deps.bc.cfg_name = m.CfgName;
  deps.bc.cfg_default = m.CfgDefault;
  deps.bc.project = m.Project;
  deps.bc.group = m.Group;
  deps.bc.service = m.Service;
  deps.bc.version = m.Version;
  deps.bc.companion_url = m.CompanionUrl;
  deps.clock = &clock;
  deps.stop = StopToken();
  auto cap = BuildCapacity(*tb.Cfg, *tb.Log, deps);
  // Returning here leaves the toolbox as it was: no cache, limiter, closer or start task has been
  // stored yet.
  if (!cap.ok()) return cap.status();
  tb.Cache = cap->cache;
  tb.Qps = cap->qps;
  out.max = cap->max;
  // Either function may be empty, and then nothing is registered for it.
  if (cap->closeout) tb.closers->Add(Capacity::kCloserPriority, cap->closer_handle, cap->closeout);
  if (cap->start) tb.fcDelay.add(cap->start);
  return out;
}

}  // namespace brask::server
