#pragma once
// ServicePelkin: the service registry half of a discovery manager.
//
// Providers: the process registers addresses as providers of its own service (ephemeral nodes
// S/<own service>/<version>/provider/<addr>) and tells the companion on its post worker.
//
// Consumers: UseAndSubscribeService reads the providers of other service versions, arms watches
// on the provider directory, every provider node, the conf and the route node, registers the
// consumer node S/<service>/<version>/consumer/<addr> and writes the service cache file. Later
// changes reach the handler (see service_callback.h):
//
//   auto r = m->servicePelkin().UseAndSubscribeService({{"svc", "1.0.0"}}, handler);
//   // (*r)["svc_1.0.0"].ProviderList: the valid providers the route rules leave to this process
//
// A provider is visible when its configuration is valid and the route rules of its version keep
// it for the own address. Subscriptions are kept by the pair (service name, API version), so
// "a_b" 1 and "a" "b_1" never share one; result maps are keyed by "<name>_<version>".
// Without storage, subscriptions are served from the cache files (BootConfig.CacheService) and
// remembered; the storage swap reads them again with watches and reports the differences.
//
// QueryService and QueryServiceWatch list every service of a project and group under
// "/norvane/service/<md5 of project and group>" (see service_query.h).
//
// Locks: locker_ serialises the subscription operations, the service change callbacks and the
// re-read after the swap; handlers are called under it, one at a time, with copies only. A
// handler calling UseService, UseAndSubscribeService or UnSubscribeService from its callback
// gets error 10000 at once (it would wait for itself). A handler that throws releases the lock
// and ends only the watch that called it. mutex_ guards the (root path, storage manager) pair
// for the registration and query operations; the swap replaces the pair holding locker_ and then
// mutex_ (lock order: locker_ before mutex_).
// Companion posts (registration notices and feedback) run in order on one worker that this
// object owns, with a bounded queue: a burst beyond it is dropped and logged, counted, so that a
// peer that pushes many changes costs no thread per post. The destructor waits for the post in
// flight (bounded by one HTTP request) and drops the queued ones. Watch callbacks hold this
// object weakly.
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/repeat_limit.h"
#include "base/status.h"
#include "pelkin/job_queue.h"
#include "pelkin/common/common.h"
#include "pelkin/log/log.h"
#include "pelkin/storage/storage.h"
#include "pelkin/utils/httputil.h"

namespace pelkin {

using ServiceHandler = std::shared_ptr<common::ServiceChangedHandler>;
// Result of the service reads: "<name>_<version>" to the service.
using ServiceMap = std::map<std::string, common::Service>;
// Service name to one entry per API version.
using QueryResult = std::map<std::string, std::vector<common::ServiceInfo>>;
// (service name, API version): the identity of a subscription.
using ServiceKey = std::pair<std::string, std::string>;

// "<name>_<version>": the key of result maps.
std::string serviceId(const std::string& name, const std::string& version);

inline constexpr char kEventServiceInstance[] = "SERVICE_INSTANCE";
inline constexpr char kEventServiceInstanceConfig[] = "SERVICE_INSTANCE_CONFIG";
inline constexpr char kEventServiceConfig[] = "SERVICE_CONFIG";
inline constexpr char kEventServiceRoute[] = "SERVICE_ROUTE";

// The raw view of one subscribed version, against which changes are compared.
struct ServiceZkData {
  std::string ServiceName;
  std::string ApiVersion;
  // Every provider read, valid or not; the visible list shares these records.
  std::map<std::string, std::shared_ptr<common::ServiceInstance>> ProviderList;
  std::shared_ptr<common::ServiceConfig> Config;  // only for a non-empty conf value
  common::ServiceRoute Route;
};

class ServiceChangedCallback;

class ServicePelkin : public std::enable_shared_from_this<ServicePelkin> {
 public:
  // root and storage are empty and null while no storage is connected.
  ServicePelkin(std::shared_ptr<const common::BootConfig> config, std::shared_ptr<log::Logger> log,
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

  // Empty list: 10301. A version that cannot be read is left out (logged), no error. A version
  // subscribed before is answered from memory (no ZooKeeper traffic). Without storage: the cache
  // files with CacheService (a version without one is left out and remembered), else nothing.
  // The result holds copies.
  base::Result<ServiceMap> UseAndSubscribeService(
      const std::vector<common::ServiceSubscribeItem>& items, ServiceHandler handler);
  // One read without watches; a version without visible providers comes from its cache file.
  // Empty list: 10301; the error of the last item otherwise.
  base::Result<ServiceMap> UseService(const std::vector<common::ServiceSubscribeItem>& items);
  // Forgets the subscriptions whose key "<name>_<version>" equals key exactly; their watches
  // stay and change nothing any more.
  base::Status UnSubscribeService(const std::string& key);

  // The valid providers of every service version of project and group. Empty project or group:
  // 10000; no storage: 10202; the root not listable: the storage's error.
  base::Result<QueryResult> QueryService(const std::string& project, const std::string& group);
  // The same, and new services, new versions and provider changes go to handler.
  base::Result<QueryResult> QueryServiceWatch(const std::string& project, const std::string& group,
                                              ServiceHandler handler);

  // The consumer node of addr for service. Call with locker_ held (the subscription does).
  base::Status registerConsumer(const common::ServiceSubscribeItem& service,
                                const std::string& addr);

  std::mutex& locker() { return locker_; }
  // The storage swap: the new pair, under locker_ and then mutex_.
  void SetStorage(std::string root, std::shared_ptr<storage::StorageManager> storage);
  // True when a subscription is remembered (the swap then reads the services again).
  bool HasSubscriptions();
  // After the swap, under locker_: every remembered subscription is read again with watches,
  // the differences go to the latest handler and the cache files are rewritten.
  void ReGetServiceInfo();

 private:
  friend class ServiceChangedCallback;
  class Locked;  // locker_ held by this thread, for the re-entry check

  std::pair<std::string, std::shared_ptr<storage::StorageManager>> Pair();
  bool HeldByThisThread() const;
  base::Status registerService(const std::string& root, storage::StorageManager& storage,
                               const std::string& addr, const std::string& api_version);
  base::Status register_(storage::StorageManager& storage, const std::string& parent_path,
                         const std::string& addr);
  void PushService(std::string project, std::string group, std::string service,
                   std::string api_version);
  void PushFeedback(common::ServiceFeedback feedback);
  void Post(const char* what, std::function<void()> job);

  // Under locker_, storage present.
  std::string servicePath(const common::ServiceSubscribeItem& item) const;
  std::shared_ptr<ServiceChangedCallback> NewServiceChangedCallback(
      const common::ServiceSubscribeItem& item, const std::string& event_type,
      ServiceHandler handler);
  // Both store their raw view in serviceZkData_; only a provider directory error fails them.
  base::Result<common::Service> getServiceWithWatcher(const std::string& path,
                                                      const common::ServiceSubscribeItem& item,
                                                      ServiceHandler handler);
  base::Result<common::Service> getService(const std::string& path,
                                           const common::ServiceSubscribeItem& item);
  // Both in one: with watches reporting to *handler, or none when handler is null.
  base::Result<common::Service> readService(const std::string& path,
                                            const common::ServiceSubscribeItem& item,
                                            const ServiceHandler* handler);
  common::InstanceList getServiceInstanceByAddrList(const std::vector<std::string>& addrs,
                                                    const std::string& dir,
                                                    std::shared_ptr<ServiceChangedCallback> cb);
  void cacheService(const ServiceKey& key);

  const std::shared_ptr<const common::BootConfig> config_;
  const std::shared_ptr<log::Logger> log_;
  const std::shared_ptr<utils::httputil::Client> client_;

  static thread_local Locked* tls_top_;  // innermost Locked of this thread

  std::mutex locker_;
  std::mutex mutex_;
  std::string rootPath_;                                     // written under locker_ and mutex_
  std::shared_ptr<storage::StorageManager> storageMgr_;      // written under locker_ and mutex_
  ServiceHandler handler_;                                   // guarded by locker_
  std::map<ServiceKey, common::Service> subscribedService_;  // guarded by locker_
  std::map<ServiceKey, ServiceZkData> serviceZkData_;        // guarded by locker_

  // Companion posts (registration notices, feedback): one worker with a bounded queue.
  base::RepeatLimit dropped_lines_;
  JobQueue posts_;
};

// locker_ held by this thread; the chain of these on a thread answers the re-entry check.
class ServicePelkin::Locked {
 public:
  explicit Locked(ServicePelkin& p);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  friend class ServicePelkin;
  const ServicePelkin* owner_;
  std::lock_guard<std::mutex> lk_;
  Locked* prev_;
};

// A provider node read (a data watch with cb, else one read). An empty, undecodable or
// non-object payload gives the default configuration (valid); a read error is returned.
base::Result<std::shared_ptr<common::ServiceInstance>> getServiceInstance(
    storage::StorageManager& storage, const std::string& dir, const std::string& addr,
    std::shared_ptr<storage::common::ChangedCallback> cb, log::Logger& log);

// The registration notice: a form post to companionUrl + "/pelkin/register_service_info".
base::Status pushService(const utils::httputil::Client& client, const std::string& companionUrl,
                         const std::string& project, const std::string& group,
                         const std::string& service, const std::string& apiVersion);
// The service feedback: a form post to companionUrl + "/pelkin/push_service_feedback".
base::Status pushServiceFeedback(const utils::httputil::Client& client,
                                 const std::string& companionUrl,
                                 const common::ServiceFeedback& feedback, log::Logger& log);

}  // namespace pelkin
