/*
 * Keeps two maps keyed by address, one to the manager that talks to the discovery service and one
 * to the version. Register looks up a single address, while Closeout walks every note and undoes
 * the registrations one after another against a common deadline. Neither erases a note. The boot
 * config renderer at the end is independent of the adapter and masks what should not reach a log.
 */
#include "brask/server/register/pelkin_adapter.h"

#include <mutex>

#include "base/format.h"
#include "base/stop_bound.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/std_logger.h"
#include "pelkin/pelkin.h"
#include "pelkin/utils/httputil.h"

namespace brask::server {

void pelkinAdapter::AddRegister(const std::string& version, const std::string& addr,
                                std::shared_ptr<utils::FindManger> fm) {
  // One write lock covers both maps, so no reader can pair a new manager with the old version.
  std::unique_lock lk(pelkinRWMU);
  pelkinMap[addr] = std::move(fm);
  versionMap[addr] = version;
}

std::pair<bool, base::Status> pelkinAdapter::Register(const std::string& addr,
                                                      const std::string& version) {
  // Held across the manager's call below, so an AddRegister waits until that call returns.
  std::shared_lock lk(pelkinRWMU);
  auto it = pelkinMap.find(addr);
  if (it == pelkinMap.end()) return {false, base::OkStatus()};
  utils::loggerStd().Printf("about to call pelkin.RegisterSrvWithAddr -> addr:%v,version:%s\n",
                            addr, version);
  if (base::Status st = it->second->RegisterSrvWithAddr(addr, version); !st.ok())
    return {true, base::Status(base::Sprintf(
                      "pelkin.RegisterSrvWithAddr fail -> addr:%v,version:%s", addr, version))};
  utils::loggerStd().Printf("success call pelkin.RegisterSrvWithAddr -> addr:%v,version:%s\n", addr,
                            version);
  return {true, base::OkStatus()};
}

void pelkinAdapter::Closeout() {
  utils::loggerStd().Printf("about to UnRegisterSrv");
  // Bounded for the stop: without a ZooKeeper session nothing can be deleted (and the provider
  // nodes, being ephemeral, go with the session); a ZooKeeper that stops answering is given up
  // at the stop's shared deadline.
  const auto deadline = base::StopBound::Deadline(kUnRegisterBound);
  // Taken after the deadline is set, so time spent waiting for the lock counts against the bound.
  std::shared_lock lk(pelkinRWMU);
  for (const auto& [addr, fm] : pelkinMap) {
    auto v = versionMap.find(addr);
    const std::string version = v == versionMap.end() ? std::string() : v->second;
    auto storage = fm->manager().storageMgr();
    // Checked for each address, as each may have its own manager; a skipped one does not stop the
    // rest.
    if (!storage || !storage->Connected()) {
      utils::loggerStd().Printf(
          "UnRegisterSrv -> addr:%v,version:%s skipped: zookeeper not connected\n", addr, version);
      continue;
    }
    // The lambda owns copies of the manager pointer, version and address, so it needs neither the
    // map entries nor this frame if it is still running when the wait ends.
    if (!base::StopBound::RunWithin(deadline, [fm = fm, version, addr = addr] {
          (void)fm->UnRegisterSrvWithAddr(version, addr);
        })) {
      utils::loggerStd().Printf(
          "UnRegisterSrv -> addr:%v,version:%s given up: no answer from zookeeper in time\n", addr,
          version);
    }
  }
}

std::string MaskedBootConfig(const BootConfig& bc) {
  const CfgMeta& m = bc.CfgData;
  // An empty text stays empty, which tells an unset default from a hidden one.
  const std::string def = m.CfgDefault.empty()
                              ? std::string()
                              : "***(" + std::to_string(m.CfgDefault.size()) + " bytes)";
  return base::Sprintf(
      "{CfgMode:%v CfgData:{CfgName:%v CfgDefault:%v Project:%v Group:%v Service:%v Version:%v "
      "ApiVersion:%v CompanionUrl:%v CachePath:%v CallBack:%v}}",
      bc.CfgMode, m.CfgName, def, m.Project, m.Group, m.Service, m.Version, m.ApiVersion,
      pelkin::utils::httputil::MaskUrlPassword(m.CompanionUrl), m.CachePath,
      m.CallBack ? "func" : "<nil>");
}

}  // namespace brask::server
