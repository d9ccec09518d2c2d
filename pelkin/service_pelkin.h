#pragma once
// ServicePelkin: the service registry half of a discovery manager. This part registers the
// process's providers (ephemeral nodes S/<own service>/<version>/provider/<addr>) and consumers
// (S/<service>/<version>/consumer/<addr>), and tells the companion of every registration on a
// task of its own.
//
// Locks: locker() serialises the subscription operations and service change callbacks; mutex_
// guards the (root path, storage manager) pair for the registration operations. The storage swap
// replaces the pair holding locker() and then mutex_ (lock order: locker before mutex), so every
// operation sees the old pair or the new one, never a mix. The registration operations take
// only mutex_, and only to copy the pair; they may run on any thread at any time.
// Companion notices run on tasks that this object owns; its destructor waits for them (each is
// bounded by one HTTP request).
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/status.h"
#include "pelkin/common/common.h"
#include "pelkin/log/log.h"
#include "pelkin/storage/storage.h"
#include "pelkin/utils/httputil.h"

namespace pelkin {

class ServicePelkin {
 public:
  // root and storage are empty and null while no storage is connected.
  ServicePelkin(std::shared_ptr<const common::BootConfig> config,
                std::shared_ptr<log::Logger> log,
                std::shared_ptr<utils::httputil::Client> client, std::string root,
                std::shared_ptr<storage::StorageManager> storage);
  ~ServicePelkin();
  ServicePelkin(const ServicePelkin&) = delete;
  ServicePelkin& operator=(const ServicePelkin&) = delete;

  // Registers addr as a provider of the own service under version. Without storage: 10202;
  // empty addr: 10300; empty version: 10302; a storage error as it is. On success the companion
  // is told in the background; its answer never reaches the caller.
  base::Status RegisterServiceWithAddr(const std::string& addr, const std::string& version);
  // The same with the own address (MeteData.Address).
  base::Status RegisterService(const std::string& version);
  // Removes the own provider node of version with everything below it. Without storage: 10202;
  // a missing node: the storage manager's no-node error.
  base::Status UnRegisterService(const std::string& version);
  base::Status UnRegisterServiceWithAddr(const std::string& version, const std::string& addr);

  // The consumer node of addr for service. Call with locker() held (the subscription does).
  base::Status registerConsumer(const common::ServiceSubscribeItem& service,
                                const std::string& addr);

  std::mutex& locker() { return locker_; }
  // The storage swap: the new pair, under locker() and then mutex_.
  void SetStorage(std::string root, std::shared_ptr<storage::StorageManager> storage);
  // True when a subscription is remembered (the swap then reads the services again).
  bool HasSubscriptions();
  // The re-read of the subscribed services after a swap; the subscription operations fill it.
  void ReGetServiceInfo() {}

 private:
  std::pair<std::string, std::shared_ptr<storage::StorageManager>> Pair();
  base::Status registerService(const std::string& root, storage::StorageManager& storage,
                               const std::string& addr, const std::string& api_version);
  base::Status register_(storage::StorageManager& storage, const std::string& parent_path,
                         const std::string& addr);
  void PushService(std::string project, std::string group, std::string service,
                   std::string api_version);

  const std::shared_ptr<const common::BootConfig> config_;
  const std::shared_ptr<log::Logger> log_;
  const std::shared_ptr<utils::httputil::Client> client_;

  std::mutex locker_;
  std::mutex mutex_;
  std::string rootPath_;                                // written under locker_ and mutex_
  std::shared_ptr<storage::StorageManager> storageMgr_;  // written under locker_ and mutex_
  std::map<std::string, common::Service> subscribedService_;  // guarded by locker_

  // Companion notices in flight; finished ones are joined when the next one starts.
  struct Post {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex posts_mu_;
  std::list<Post> posts_;  // guarded by posts_mu_
};

// The registration notice: a form post to companionUrl + "/pelkin/register_service_info".
base::Status pushService(const utils::httputil::Client& client, const std::string& companionUrl,
                         const std::string& project, const std::string& group,
                         const std::string& service, const std::string& apiVersion);
// The service feedback: a form post to companionUrl + "/pelkin/push_service_feedback".
base::Status pushServiceFeedback(const utils::httputil::Client& client,
                                 const std::string& companionUrl,
                                 const common::ServiceFeedback& feedback, log::Logger& log);

}  // namespace pelkin
