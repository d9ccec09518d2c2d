#include "vemor/service/components.h"

#include <vector>

#include "brask/utils/logger.h"
#include "calc/calc.h"
#include "vemor/auth/meter.h"
#include "vemor/catch/catcher.h"
#include "vemor/conf/conf.h"
#include "vemor/resource/manager.h"
#include "vemor/instance/manager.h"
#include "vemor/service/ai_service.h"
#include "vemor/storage/rabbit.h"

namespace vemor::service {
namespace {

base::Status NotInBuild(const std::string& setting, const std::string& what) {
  return base::Status(setting + " is on, but " + what + " is not part of this build; set it off");
}

}  // namespace

namespace {
// The catcher's messages through the service's logger (at most two pairs per message).
void ToLogger(brask::utils::Logger& log, bool error, const std::string& msg,
              const catching::Fields& kv) {
  auto emit = [&](std::initializer_list<brask::utils::LogField> f) {
    if (error) log.Errorw(msg, f);
    else log.Debugw(msg, f);
  };
  if (kv.empty()) emit({});
  else if (kv.size() == 1) emit({{kv[0].first, kv[0].second}});
  else emit({{kv[0].first, kv[0].second}, {kv[1].first, kv[1].second}});
}
}  // namespace

base::Status CatchOpen(bool on, int period_s, std::shared_ptr<brask::utils::Logger> log) {
  catching::Log cl;
  if (log) {
    cl.debug = [log](const std::string& m, const catching::Fields& kv) {
      ToLogger(*log, false, m, kv);
    };
    cl.error = [log](const std::string& m, const catching::Fields& kv) {
      ToLogger(*log, true, m, kv);
    };
  }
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

base::Status CCInit(const std::string&, const std::string&, std::shared_ptr<brask::utils::Logger>) {
  if (!conf::Get().SprellOn) return base::Status();
  return NotInBuild("auth.sprellCtrl", "the concurrency report");
}
void CCFini() {}

base::Status MeterInit() {
  const conf::Settings& c = conf::Get();
  if (!c.MeterOn) return base::Status();
  return calc::Init(c.MeterCompanion, c.MeterPrj, c.MeterGrp, c.MeterService, c.MeterVersion,
                    false, c.MeterToml);
}
int64_t MeterFini() { return calc::Fini(); }

base::Status MeterMessage(const std::string& cloudId, const std::string& composeId,
                          const std::string& svc, const std::string& appid,
                          const std::string& uid, const std::string& key, int count) {
  const conf::Settings& c = conf::Get();
  return auth::MeterMessage({c.MeterOn, c.MeterLevel}, auth::CalcMeter(), cloudId, composeId,
                            svc, appid, uid, key, count);
}

base::Status EventLogInit(apm::EventLog& elog, const EventCfg& cfg,
                          std::shared_ptr<brask::utils::Logger> log) {
  return elog.Init(cfg, std::move(log));
}
void EventLogFini(apm::EventLog& elog) { elog.Fini(); }

base::Status ResStart(std::shared_ptr<brask::utils::Logger> log) {
  if (!conf::Get().ResourceAble) return base::Status();
  frame::Error e = resource::Mngr().Start(resource::Manager::OptionsFromSettings(), std::move(log));
  if (e) return base::Status(std::string(e.text()));
  return base::Status();
}
void ResStop() { resource::Mngr().Stop(); }
void ResUpdateAsync(const StrMap& headers, const StrMap& params, instance::TraceSpan* span) {
  resource::Mngr().UpdateAsync(&headers, params, span);
}

}  // namespace vemor::service
