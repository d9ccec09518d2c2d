#include "vemor/service/hooks.h"

#include <memory>

#include "vemor/conf/conf.h"
#include "vemor/instance/worker.h"
#include "vemor/service/components.h"

namespace vemor::service {

instance::SessionHooks SessionWorkerHooks(std::chrono::milliseconds session_ttl,
                                          bool plugin_async_path) {
  instance::SessionHooks hooks;  // empty fetch: nothing to fetch while resources are off
  const conf::Settings& s = conf::Get();
  auto env = std::make_shared<instance::WorkerEnv>();
  env->settings.async_mode = s.WrapperAsync && plugin_async_path;
  env->settings.real_time_read = s.RealTimeRead;
  env->settings.resample_able = s.ReSampleAble;
  env->settings.gray = s.GrayLabel;
  if (session_ttl.count() > 0) env->settings.async_wait = session_ttl;
  env->hooks.meter = [](const instance::ServiceInst::TaskAttrs& who, const std::string& key,
                        int64_t count) {
    (void)MeterMessage(who.cloudId, who.composeId, who.svc, who.appid, who.uid, key,
                       static_cast<int>(count));
  };
  hooks.worker = instance::MakeWorker(std::move(env));
  return hooks;
}

}  // namespace vemor::service
