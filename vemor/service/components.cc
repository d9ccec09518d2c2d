#include "vemor/service/components.h"

#include "vemor/conf/conf.h"

namespace vemor::service {
namespace {

base::Status NotInBuild(const std::string& setting, const std::string& what) {
  return base::Status(setting + " is on, but " + what + " is not part of this build; set it off");
}

}  // namespace

base::Status CatchOpen(bool on, int, std::shared_ptr<brask::utils::Logger>) {
  if (!on) return base::Status();
  return NotInBuild("vemor.catchOn", "crash catching");
}
void CatchClose() {}

base::Status RabInit(const std::string& host, const std::string&, const std::string&,
                     const std::string&, std::shared_ptr<brask::utils::Logger>) {
  if (host.empty()) return base::Status();
  return NotInBuild("downAsync.rabHost", "the RabbitMQ publisher");
}
void RabFini() {}

base::Status CCInit(const std::string&, const std::string&, std::shared_ptr<brask::utils::Logger>) {
  if (!conf::Get().SprellOn) return base::Status();
  return NotInBuild("auth.sprellCtrl", "the concurrency report");
}
void CCFini() {}

base::Status MeterInit() {
  if (!conf::Get().MeterOn) return base::Status();
  return NotInBuild("auth.meterCtrl", "metering");
}
void MeterFini() {}

base::Status MeterMessage(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, const std::string&, int) {
  // MeterOn cannot be true after a successful start of this build (MeterInit refuses it).
  return base::Status();
}

base::Status EventLogInit(const EventCfg& cfg, std::shared_ptr<brask::utils::Logger>) {
  if (cfg.Local) return NotInBuild("elog.elogLocal", "the event log");
  if (cfg.Remote) return NotInBuild("elog.elogRemote", "the event log");
  return base::Status();
}
void EventLogFini() {}

base::Status ResStart(std::shared_ptr<brask::utils::Logger>) {
  if (!conf::Get().ResourceAble) return base::Status();
  return NotInBuild("resource.able", "the personal-resource manager");
}
void ResStop() {}
void ResUpdateAsync(const StrMap&, const StrMap&) {}

}  // namespace vemor::service
