/*
 * Turns the lbv2 configuration section into an initialised pendralAdapter and hands it back as a
 * PendralReporter. A failed read of sub ends the work before Init, while the other keys fall back
 * to a default or an empty string. The order of the checks decides which error the caller sees:
 * sub first, then Init, then lbname, then subsvc.
 */
#include "brask/server/lbreport/pendral_section.h"

#include "base/format.h"
#include "brask/server/admin.h"
#include "brask/server/lbreport/pendral_adapter.h"
#include "brask/server/toolbox.h"
#include "brask/utils/config.h"
#include "brask/utils/std_logger.h"

namespace brask::server {

base::Result<std::shared_ptr<PendralReporter>> BuildPendralReporter(ToolBox& tb) {
  const utils::Configure& c = *tb.Cfg;
  PendralSeams seams;
  seams.report_flag = &reportFlag();
  auto v2 = std::make_shared<pendralAdapter>(seams);
  v2->SetAble(true);
  auto sub = c.GetString("lbv2", "sub");
  if (!sub.ok())
    return base::Status(base::Sprintf("can't take %v from %v,err:%v", "sub", "lbv2", sub.status()));
  // These two results are kept unchecked: Init gets an empty string in place of a failed read, and
  // the read error is returned only after Init has succeeded.
  auto subsvc = c.GetString("lbv2", "subsvc");
  auto lbname = c.GetString("lbv2", "lbname");
  // Any failed read gives the default, so an unreadable value is treated like an absent key and is
  // not reported.
  auto str = [&](const char* key, std::string def) {
    auto r = c.GetString("lbv2", key);
    return r.ok() ? *r : def;
  };
  auto num = [&](const char* key, int64_t def) {
    auto r = c.GetInt("lbv2", key);
    return r.ok() ? *r : def;
  };
  const std::string api = tb.Bc.CfgData.ApiVersion.empty() ? "1.0.0" : tb.Bc.CfgData.ApiVersion;
  auto task = c.GetInt64("lbv2", "task");
  // pelkinmode from the section wins over the boot configuration's CfgMode; the one result goes
  // both to Init and into the success line.
  const int mode = static_cast<int>(num("pelkinmode", tb.Bc.CfgMode));
  base::Status st = v2->Init({
      WithPendralAdapterMode(mode),
      WithPendralAdapterLbApiVersion(str("apiversion", api)),
      WithPendralAdapterLbName(lbname.ok() ? *lbname : ""),
      WithPendralAdapterLbPrj(str("lbproject", "")),
      WithPendralAdapterLbGro(str("lbgroup", "")),
      WithPendralAdapterAddr(tb.NetManager.HostPort()),
      WithPendralAdapterSvcAndSubSvc(*sub, subsvc.ok() ? *subsvc : ""),
      WithPendralAdapterSubsvc(subsvc.ok() ? *subsvc : ""),
      WithPendralAdapterPelkinTtl(std::chrono::milliseconds(num("pelkinttl", 60000))),
      WithPendralAdapterBackEnd(static_cast<int>(num("backend", 4))),
      WithPendralAdapterTimeout(std::chrono::milliseconds(num("tm", 1000))),
      WithPendralAdapterBootConfig(tb.Bc),
      WithPendralAdapterSvcIp(tb.NetManager.GetIp()),
      WithPendralAdapterCloudId(str("cloud", "0")),
      WithPendralAdapterTask(task.ok() ? *task : 10),
      WithPendralAdapterSvcPort(static_cast<int32_t>(tb.NetManager.GetPort())),
  });
  if (!st.ok()) return base::Status(base::Sprintf("InitErr:%v\n", st));
  utils::StdLine(base::Sprintf("pendral init success with mode:%v.", utils::CfgModeString(mode)));
  if (!lbname.ok()) return lbname.status();
  if (!subsvc.ok()) return subsvc.status();
  return std::shared_ptr<PendralReporter>(v2);
}

}  // namespace brask::server
