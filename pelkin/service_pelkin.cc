#include "pelkin/service_pelkin.h"

#include "pelkin/companion/companion.h"
#include "pelkin/errors/errors.h"

namespace pelkin {

ServicePelkin::ServicePelkin(std::shared_ptr<const common::BootConfig> config,
                             std::shared_ptr<log::Logger> log,
                             std::shared_ptr<utils::httputil::Client> client, std::string root,
                             std::shared_ptr<storage::StorageManager> storage)
    : config_(std::move(config)),
      log_(std::move(log)),
      client_(std::move(client)),
      rootPath_(std::move(root)),
      storageMgr_(std::move(storage)) {}

ServicePelkin::~ServicePelkin() {
  std::list<Post> posts;
  {
    std::lock_guard lk(posts_mu_);
    posts.swap(posts_);
  }
  posts.clear();  // joins every notice still in flight
}

std::pair<std::string, std::shared_ptr<storage::StorageManager>> ServicePelkin::Pair() {
  std::lock_guard lk(mutex_);
  return {rootPath_, storageMgr_};
}

void ServicePelkin::SetStorage(std::string root,
                               std::shared_ptr<storage::StorageManager> storage) {
  std::lock_guard l1(locker_);
  std::lock_guard l2(mutex_);
  rootPath_ = std::move(root);
  storageMgr_ = std::move(storage);
}

bool ServicePelkin::HasSubscriptions() {
  std::lock_guard lk(locker_);
  return !subscribedService_.empty();
}

base::Status ServicePelkin::RegisterServiceWithAddr(const std::string& addr,
                                                    const std::string& version) {
  auto [root, storage] = Pair();
  if (!storage) return errors::NewPelkinError(errors::ZkConnectionLoss);
  log_->Debugf("RegisterServiceWithAddr : addr-> %s %s %s", addr, " version->", version);
  return registerService(root, *storage, addr, version);
}

base::Status ServicePelkin::RegisterService(const std::string& version) {
  auto [root, storage] = Pair();
  if (!storage) return errors::NewPelkinError(errors::ZkConnectionLoss);
  log_->Debugf("%s", version);
  return registerService(root, *storage, config_->MeteData->Address, version);
}

base::Status ServicePelkin::UnRegisterService(const std::string& version) {
  return UnRegisterServiceWithAddr(version, config_->MeteData->Address);
}

base::Status ServicePelkin::UnRegisterServiceWithAddr(const std::string& version,
                                                      const std::string& addr) {
  auto [root, storage] = Pair();
  if (!storage) return errors::NewPelkinError(errors::ZkConnectionLoss);
  const std::string path = root + "/" + config_->MeteData->Service + "/" + version +
                           "/provider/" + addr;
  return storage->RemoveInRecursive(path);
}

base::Status ServicePelkin::registerService(const std::string& root,
                                            storage::StorageManager& storage,
                                            const std::string& addr,
                                            const std::string& api_version) {
  if (addr.empty()) return errors::NewPelkinError(errors::ServiceMissAddr);
  if (api_version.empty()) {
    log_->Infof("[registerService] apiversion not exist");
    return errors::NewPelkinError(errors::ServiceMissApiVersion);
  }
  const common::ServiceMeteData& m = *config_->MeteData;
  const std::string path = root + "/" + m.Service + "/" + api_version + "/provider/" + addr;
  log_->Debugf("registerService -> path -> %s", path);
  if (base::Status st = storage.SetTempPath(path); !st.ok()) {
    log_->Infof("registerService err %v", st);
    return st;
  }
  PushService(m.Project, m.Group, m.Service, api_version);
  return base::OkStatus();
}

void ServicePelkin::PushService(std::string project, std::string group, std::string service,
                                std::string api_version) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([client = client_, url = config_->CompanionUrl, project = std::move(project),
                  group = std::move(group), service = std::move(service),
                  api_version = std::move(api_version), done] {
    (void)pushService(*client, url, project, group, service, api_version);
    done->store(true);
  });
  std::lock_guard lk(posts_mu_);
  std::erase_if(posts_, [](const Post& p) { return p.done->load(); });  // joins finished ones
  posts_.push_back({std::move(done), std::move(t)});
}

base::Status ServicePelkin::registerConsumer(const common::ServiceSubscribeItem& service,
                                             const std::string& addr) {
  if (addr.empty()) {
    base::Status st = errors::NewPelkinError(errors::ServiceMissAddr);
    log_->Errorf("registerConsumer: %s", st);
    return st;
  }
  if (!storageMgr_) return errors::NewPelkinError(errors::ZkConnectionLoss);
  const std::string parent = rootPath_ + "/" + service.ServiceName + "/" + service.ApiVersion +
                             "/consumer";
  if (base::Status st = register_(*storageMgr_, parent, addr); !st.ok()) {
    log_->Errorf("registerConsumer->register: %s", st);
    return st;
  }
  return base::OkStatus();
}

base::Status ServicePelkin::register_(storage::StorageManager& storage,
                                      const std::string& parent_path, const std::string& addr) {
  log_->Infof("call register func");
  const std::string path = parent_path + "/" + addr;
  log_->Infof("servicePath:  %s", path);
  return storage.SetTempPath(path);
}

base::Status pushService(const utils::httputil::Client& client, const std::string& companionUrl,
                         const std::string& project, const std::string& group,
                         const std::string& service, const std::string& apiVersion) {
  return companion::RegisterService(client, companionUrl + "/pelkin/register_service_info",
                                    project, group, service, apiVersion);
}

base::Status pushServiceFeedback(const utils::httputil::Client& client,
                                 const std::string& companionUrl,
                                 const common::ServiceFeedback& feedback, log::Logger& log) {
  return companion::FeedbackForService(client, companionUrl + "/pelkin/push_service_feedback",
                                       feedback, log);
}

}  // namespace pelkin
