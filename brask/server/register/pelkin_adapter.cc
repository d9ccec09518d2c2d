#include "brask/server/register/pelkin_adapter.h"

#include <mutex>

#include "base/format.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/std_logger.h"

namespace brask::server {

void pelkinAdapter::AddRegister(const std::string& version, const std::string& addr,
                                std::shared_ptr<utils::FindManger> fm) {
  std::unique_lock lk(pelkinRWMU);
  pelkinMap[addr] = std::move(fm);
  versionMap[addr] = version;
}

std::pair<bool, base::Status> pelkinAdapter::Register(const std::string& addr,
                                                      const std::string& version) {
  std::shared_lock lk(pelkinRWMU);
  auto it = pelkinMap.find(addr);
  if (it == pelkinMap.end()) return {false, base::OkStatus()};
  utils::loggerStd().Printf("about to call pelkin.RegisterSrvWithAddr -> addr:%v,version:%s\n",
                            addr, version);
  if (base::Status st = it->second->RegisterSrvWithAddr(addr, version); !st.ok())
    return {true, base::Status(base::Sprintf("pelkin.RegisterSrvWithAddr fail -> addr:%v,version:%s",
                                             addr, version))};
  utils::loggerStd().Printf("success call pelkin.RegisterSrvWithAddr -> addr:%v,version:%s\n",
                            addr, version);
  return {true, base::OkStatus()};
}

void pelkinAdapter::Closeout() {
  utils::loggerStd().Printf("about to UnRegisterSrv");
  std::shared_lock lk(pelkinRWMU);
  for (const auto& [addr, fm] : pelkinMap) {
    auto v = versionMap.find(addr);
    (void)fm->UnRegisterSrvWithAddr(v == versionMap.end() ? std::string() : v->second, addr);
  }
}

std::string MaskedBootConfig(const BootConfig& bc) {
  const CfgMeta& m = bc.CfgData;
  const std::string def =
      m.CfgDefault.empty() ? std::string() : "***(" + std::to_string(m.CfgDefault.size()) + " bytes)";
  return base::Sprintf(
      "{CfgMode:%v CfgData:{CfgName:%v CfgDefault:%v Project:%v Group:%v Service:%v Version:%v "
      "ApiVersion:%v CompanionUrl:%v CachePath:%v CallBack:%v}}",
      bc.CfgMode, m.CfgName, def, m.Project, m.Group, m.Service, m.Version, m.ApiVersion,
      m.CompanionUrl, m.CachePath, m.CallBack ? "func" : "<nil>");
}

}  // namespace brask::server
