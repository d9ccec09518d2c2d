/*
 * Connects the engine service to its components by turning settings, loggers and error types into
 * the form each component takes. Metering and resource start-up test their switch here and return
 * OK when it is off, while the catcher and the concurrency report receive the switch as a value.
 * Settings are read through conf::Get() inside the calls, so they must be loaded before CCInit,
 * MeterInit or ResStart runs. The concurrency reporter and its client are the only objects kept
 * here; the other components are reached through their own functions or passed in by the caller.
 */
#include "vemor/service/components.h"

#include <vector>

#include "brask/utils/logger.h"
#include "calc/calc.h"
#include "sprell/report/report.h"
#include "vemor/auth/meter.h"
#include "vemor/catch/catcher.h"
#include "vemor/ccr/report.h"
#include "vemor/conf/conf.h"
#include "vemor/resource/manager.h"
#include "vemor/instance/app_counters.h"
#include "vemor/instance/manager.h"
#include "vemor/service/ai_service.h"
#include "vemor/storage/rabbit.h"

namespace vemor::service {
namespace {
// The catcher's messages through the service's logger (at most two pairs per message).
void ToLogger(brask::utils::Logger& log, bool error, const std::string& msg,
              const catching::Fields& kv) {
  auto emit = [&](std::initializer_list<brask::utils::LogField> f) {
    if (error)
      log.Errorw(msg, f);
    else
      log.Debugw(msg, f);
  };
  // Each braced list has its length fixed in the source, so the number of pairs picks the branch.
  // A message with three pairs would log the first two, so a longer message needs a branch of its
  // own.
  if (kv.empty())
    emit({});
  else if (kv.size() == 1)
    emit({{kv[0].first, kv[0].second}});
  else
    emit({{kv[0].first, kv[0].second}, {kv[1].first, kv[1].second}});
}
}  // namespace

base::Status CatchOpen(bool on, int period_s, std::shared_ptr<brask::utils::Logger> log) {
  catching::Log cl;
  // Without a logger both hooks stay empty. With one, each lambda holds its own shared_ptr, which
  // keeps the logger alive as long as the hooks exist.
  if (log) {
    cl.debug = [log](const std::string& m, const catching::Fields& kv) {
      ToLogger(*log, false, m, kv);
    };
    cl.error = [log](const std::string& m, const catching::Fields& kv) {
      ToLogger(*log, true, m, kv);
    };
  }
  // The session ids are gathered when the catcher runs this callback, so they reflect the sessions
  // of that moment and not those at opening.
  catching::Open(on, period_s, std::move(cl), [] {
    std::vector<std::string> sids;
    for (const auto& t : InstMngr().CatchCallBack()) sids.push_back(t.Sid);
    return sids;
  });
  return base::Status();
}
void CatchClose() { catching::Close(); }

base::Status RabInit(const std::string& host, const std::string& usr, const std::string& pass,
                     const std::string& name, std::shared_ptr<brask::utils::Logger> log) {
  return storage::RabInit(host, usr, pass, name, std::move(log));
}
void RabFini() { storage::RabFini(); }

namespace {
// The concurrency report client of the process behind the report task's seam.
class SprellClient final : public ccr::ReportClient {
 public:
  void SetCompanionUrl(const std::string& url) override { sdk().SetCompanionUrl(url); }
  void SetGroup(const std::string& group) override { opt().SetGroup(group); }
  void SetProjectName(const std::string& project) override { opt().SetProjectName(project); }
  void SetVersion(const std::string& ver) override { opt().SetVersion(ver); }
  void SetServiceName(const std::string& service) override { opt().SetServiceName(service); }
  void SetCacheConfig(bool ok) override { opt().SetCacheConfig(ok); }
  void SetCacheService(bool ok) override { opt().SetCacheService(ok); }
  void SetCfgMode(int m) override { opt().SetCfgMode(m); }
  // Only the channel and address are passed here; the group, project, version and other options
  // travel through the Sdk's default InitOption, which the setters fill.
  base::Status Init(const std::string& channel, const std::string& addr) override {
    return sdk().Init(channel, addr);
  }
  base::Status Report(const ccr::Counts& counts) override { return sdk().Report(counts); }
  void Fini() override { sdk().Fini(); }

 private:
  // Both accessors lead to the process-wide Sdk, so a second SprellClient would share its settings
  // with the first.
  static sprell::report::Sdk& sdk() { return sprell::report::Default(); }
  static sprell::report::InitOption& opt() { return sdk().DefaultInitOption(); }
};

// Lives to the end of the process: the stop path reaches it after static destructors may run.
ccr::Reporter& ConcurrencyReport() {
  // Built on first use, by CCInit or CCFini, whichever comes first. The lambda fills the counts
  // from the instance counters whenever the reporter asks.
  static ccr::Reporter* r = new ccr::Reporter(
      *new SprellClient(), [](ccr::Counts& counts) { instance::CCQuery(counts); });
  return *r;
}
}  // namespace

base::Status CCInit(const std::string& sub, const std::string& endpoint,
                    std::shared_ptr<brask::utils::Logger> log) {
  const conf::Settings& c = conf::Get();
  ccr::Settings s;
  s.on = c.SprellOn;
  s.cycle_ms = c.SprellCycleMs;
  s.service = c.SprellService;
  s.version = c.SprellVersion;
  s.companion_url = c.CmdCompanionUrl;
  s.project = c.CmdProject;
  s.group = c.CmdGroup;
  return ConcurrencyReport().CCInit(s, sub, endpoint, std::move(log));
}
void CCFini() { ConcurrencyReport().CCFini(); }

base::Status MeterInit() {
  const conf::Settings& c = conf::Get();
  if (!c.MeterOn) return base::Status();
  return calc::Init(c.MeterCompanion, c.MeterPrj, c.MeterGrp, c.MeterService, c.MeterVersion, false,
                    c.MeterToml);
}
int64_t MeterFini() { return calc::Fini(); }

base::Status MeterMessage(const std::string& cloudId, const std::string& composeId,
                          const std::string& svc, const std::string& appid, const std::string& uid,
                          const std::string& key, int count) {
  const conf::Settings& c = conf::Get();
  // Switch and level are read anew for each record and handed on with it.
  return auth::MeterMessage({c.MeterOn, c.MeterLevel}, auth::CalcMeter(), cloudId, composeId, svc,
                            appid, uid, key, count);
}

base::Status EventLogInit(apm::EventLog& elog, const EventCfg& cfg,
                          std::shared_ptr<brask::utils::Logger> log) {
  return elog.Init(cfg, std::move(log));
}
void EventLogFini(apm::EventLog& elog) { elog.Fini(); }

base::Status ResStart(std::shared_ptr<brask::utils::Logger> log) {
  // With the switch off the manager is never started, yet ResStop and ResUpdateAsync still reach
  // it, so it has to accept both in that state.
  if (!conf::Get().ResourceAble) return base::Status();
  frame::Error e = resource::Mngr().Start(resource::Manager::OptionsFromSettings(), std::move(log));
  // A set frame::Error means failure; only its text goes into the Status, not its code.
  if (e) return base::Status(std::string(e.text()));
  return base::Status();
}
void ResStop() { resource::Mngr().Stop(); }
void ResUpdateAsync(const StrMap& headers, const StrMap& params, instance::TraceSpan* span) {
  resource::Mngr().UpdateAsync(&headers, params, span);
}

}  // namespace vemor::service
