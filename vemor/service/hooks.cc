#include "vemor/service/hooks.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brask/server/flags.h"
#include "brask/server/mulvo/mulvo_adapter.h"
#include "vemor/apm/event_log.h"
#include "vemor/conf/conf.h"
#include "vemor/resource/manager.h"
#include "vemor/catch/catcher.h"
#include "vemor/service/components.h"
#include "vemor/service/engine_span.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/nrt.h"
#include "vemor/instance/worker.h"
#include "vemor/instance/worker_conf.h"

namespace vemor::service {
instance::SessionHooks SessionWorkerHooks(std::chrono::milliseconds session_ttl,
                                          std::shared_ptr<brask::server::MulvoAdapter> monitor,
                                          bool plugin_async_path,
                                          std::shared_ptr<const apm::EventLog> elog) {
  instance::SessionHooks hooks;
  if (conf::Get().ResourceAble) {
    hooks.fetch = [](const instance::StrMap& headers, const instance::StrMap& params,
                     const std::string& hdl, int timeout_ms, const instance::SpanPtr& span) {
      auto [queue, n] = resource::Mngr().GetAsync(&headers, params, hdl, timeout_ms, span);
      instance::ResourceFetch f;
      if (queue) f.perResp = queue;
      f.perCnt = n;
      return f;
    };
  }
  const conf::Settings& s = conf::Get();
  auto env = std::make_shared<instance::WorkerEnv>();
  env->settings = instance::WorkerSettingsFrom(s, session_ttl, plugin_async_path);
  env->hooks.meter = [](const instance::ServiceInst::TaskAttrs& who, const std::string& key,
                        int64_t count) {
    (void)MeterMessage(who.cloudId, who.composeId, who.svc, who.appid, who.uid, key,
                       static_cast<int>(count));
  };
  env->hooks.end_span = [](const instance::SpanPtr& span) { EndAndFlush(span); };
  if (monitor && monitor->fields().able) {
    // Only while reporting is on (otherwise every record is dropped): the worker then builds no
    // tags at all. The worker's tags are texts already ("ret" decimal, "gray" true/false); the
    // adapter's result is not looked at: a full queue has spilled the record.
    env->hooks.metric = [monitor](const std::string& name, double value,
                                  const std::map<std::string, std::string>& tags) {
      std::vector<brask::server::KV> kvs;
      kvs.reserve(tags.size());
      for (const auto& [k, v] : tags) kvs.push_back({k, v});
      (void)monitor->NewMetric(name, value, kvs);
    };
  }
  if (elog && elog->on()) {
    // Who writes the records; the own address and port are the pool's, read per record
    // because the pool learns them after these hooks are made.
    env->hooks.event_log = [elog, sub = s.EngSub, srv = *brask::server::GetServerFlags().service](
                               const std::string& hdl, const instance::StrMap& headers,
                               const std::vector<instance::eventStorage>& up,
                               const std::vector<instance::eventStorage>& down) {
      apm::eventLogFlush(*elog, {sub, srv, instance::svcAddr(), instance::svcPort()}, hdl, headers,
                         up, down);
    };
  }

  // Non-real-time tasks: the task database and the post-back of "downMethod" "async" sessions.
  instance::NrtEnv nrt_env;
  nrt_env.db_url = s.NrtDBUrl;
  nrt_env.rabbit_retry = s.RabbitRetry;
  auto nrt = std::make_shared<const instance::NrtEnv>(instance::WithDefaults(std::move(nrt_env)));
  env->hooks.nrt_check = [nrt](instance::ServiceInst& inst) {
    (void)instance::nrtCheck(*nrt, inst);
  };
  env->hooks.nrt_fill = [nrt](instance::ServiceInst&, std::vector<buffer::DataMeta>& items) {
    return instance::nrtDataFill(*nrt, items);
  };
  env->hooks.post_back = [nrt](instance::ServiceInst& inst,
                               const std::vector<buffer::DataMeta>& items, int code,
                               const frame::Error& err) {
    // A failing pair is a failure post-back (no items); otherwise a result list.
    instance::dataPostBack(*nrt, inst, frame::PairOk(code, err) ? &items : nullptr, code, err);
  };
  // A fatal error leaving a session worker is dumped and stopped there (catcher on).
  env->hooks.recover = [](const std::function<void()>& body) { (void)catching::Recover(body); };
  hooks.worker = instance::MakeWorker(std::move(env));
  return hooks;
}

}  // namespace vemor::service
