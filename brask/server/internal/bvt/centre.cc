// The verification file from the configuration centre, through a discovery manager of its own.
#include <chrono>
#include <mutex>
#include <vector>

#include "brask/server/internal/bvt/bvt.h"
#include "brask/utils/config.h"
#include "brask/utils/find_manger.h"
#include "pelkin/common/common.h"

namespace brask::server::bvt {
namespace {

// The manager wrapper with itself as the change handler: pushed changes of the verification file
// are taken and ignored.
class Service final : public pelkin::common::ConfigChangedHandler {
 public:
  explicit Service(std::shared_ptr<utils::FindManger> fm) : fm_(std::move(fm)) {}

  // The content of the entry named name; "can't find cfg" when the subscription gave none.
  base::Result<std::string> GetRawCfg(const std::string& name,
                                      std::shared_ptr<ConfigChangedHandler> self) {
    auto files = fm_->UseCfgAndSub(name, std::move(self));
    if (!files.ok()) return files.status();
    auto it = files->find(name);
    if (it == files->end() || !it->second.has_value()) return base::Status("can't find cfg");
    return it->second->File;
  }

  bool OnConfigFileChanged(const pelkin::common::Config&) override { return true; }
  bool OnConfigFilesAdded(const std::map<std::string, pelkin::common::Config>&) override {
    return true;
  }
  bool OnConfigFilesRemoved(const std::vector<std::string>&) override { return true; }
  void OnError(const pelkin::common::ConfigErrInfo&) override {}

 private:
  const std::shared_ptr<utils::FindManger> fm_;
};

// Process-wide: the verification's subscription is made once per process and stays in place
// for its life.
std::mutex g_mu;
std::vector<std::shared_ptr<Service>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<Service>>();  // lives to process end
  return *kept;
}

}  // namespace

base::Result<std::string> CentreFetch(const Args& a) {
  using namespace std::chrono_literals;
  auto opt = utils::NewCfgOption(
      {utils::WithCfgTick(1s), utils::WithCfgSessionTimeOut(1s), utils::WithCfgURL(a.gCompanionUrl),
       utils::WithCfgCachePath("pelkinCache"), utils::WithCfgCacheConfig(true),
       utils::WithCfgCacheService(true), utils::WithCfgPrj(a.gProject),
       utils::WithCfgGroup(a.gGroup), utils::WithCfgService(a.gService),
       utils::WithCfgVersion(a.gVersion)});
  auto fm = utils::NewPelkin(*opt);
  if (!fm.ok()) return fm.status();
  auto svc = std::make_shared<Service>(*fm);
  {
    std::lock_guard<std::mutex> g(g_mu);
    Kept().push_back(svc);
  }
  return svc->GetRawCfg(a.gCfgFile, svc);
}

}  // namespace brask::server::bvt
