/*
 * Registers providers and consumers as storage nodes, reads subscribed services back and keeps the
 * result for the watch callbacks to update. Below root/name/version lie the provider folder, conf
 * and route; readService turns them into an unfiltered record in serviceZkData_ and a filtered one
 * it returns. When storage gives nothing, a cache file can stand in, and ReGetServiceInfo reads
 * the subscriptions anew. Subscription state is guarded by Locked; SetStorage takes mutex_ inside
 * it, in that order, so registration can fetch the storage pair without waiting for a long read.
 * HTTP posts run on a separate worker.
 */
#include "pelkin/service_pelkin.h"

#include "pelkin/cache.h"
#include "pelkin/change_event.h"
#include "pelkin/companion/companion.h"
#include "pelkin/errors/errors.h"
#include "pelkin/route/route.h"
#include "pelkin/service_callback.h"
#include "pelkin/utils/serviceutil.h"

namespace pelkin {
namespace {

std::string AddrText(const std::map<std::string, std::shared_ptr<common::ServiceInstance>>& m) {
  std::string out = "[";
  for (const auto& [a, i] : m) out += (out.size() > 1 ? " " : "") + a;
  return out + "]";
}

// Marks a version as wanted but unread: empty list, empty configuration. ReGetServiceInfo
// recognises this shape and then takes its previous state from the cache file, so a change here
// needs a matching change there.
common::Service Placeholder(const common::ServiceSubscribeItem& item) {
  return {item.ServiceName, item.ApiVersion, common::InstanceList{},
          std::make_shared<common::ServiceConfig>()};
}

// A record read from a cache file gets what every stored record has: a list, a service
// configuration, and a configuration per provider.
void Complete(common::Service& s) {
  if (!s.ProviderList) s.ProviderList.emplace();
  // Null entries go first, because the loop below dereferences each one.
  std::erase(*s.ProviderList, nullptr);
  for (auto& p : *s.ProviderList)
    if (!p->Config) p->Config = std::make_shared<common::ServiceInstanceConfig>();
  if (!s.Config) s.Config = std::make_shared<common::ServiceConfig>();
}

// Valid with no user configuration, so a provider whose node carries no usable value is still
// offered.
common::ServiceInstanceConfig DefaultInstanceConfig() { return {true, ""}; }

}  // namespace

// The key of the maps handed to callers and the argument UnSubscribeService expects: "s" and "1.0"
// give "s_1.0". Internal maps use the pair instead.
std::string serviceId(const std::string& name, const std::string& version) {
  return name + "_" + version;
}

thread_local ServicePelkin::Locked* ServicePelkin::tls_top_ = nullptr;

ServicePelkin::Locked::Locked(ServicePelkin& p)
    : owner_(&p), lk_(p.locker_), prev_(ServicePelkin::tls_top_) {
  // Runs after the mutex is taken, so an entry in the chain means a lock really held, not one
  // being waited for.
  ServicePelkin::tls_top_ = this;
}

ServicePelkin::Locked::~Locked() { ServicePelkin::tls_top_ = prev_; }

// Walks the whole chain, not just the top, since one thread may hold the locks of several service
// objects. The public calls that change subscriptions test this first and answer InvalidParam when
// a handler calls back under the lock.
bool ServicePelkin::HeldByThisThread() const {
  for (const Locked* l = tls_top_; l; l = l->prev_)
    if (l->owner_ == this) return true;
  return false;
}

// storage may be null: registration then returns ZkConnectionLoss and subscriptions rely on the
// cache until SetStorage supplies a manager.
ServicePelkin::ServicePelkin(std::shared_ptr<const common::BootConfig> config,
                             std::shared_ptr<log::Logger> log,
                             std::shared_ptr<utils::httputil::Client> client, std::string root,
                             std::shared_ptr<storage::StorageManager> storage)
    : config_(std::move(config)),
      log_(std::move(log)),
      client_(std::move(client)),
      rootPath_(std::move(root)),
      storageMgr_(std::move(storage)) {}

// posts_ (declared last) goes first: it waits for the post in flight and drops the queued ones.
ServicePelkin::~ServicePelkin() = default;

// Returns copies, so the caller works with a matching root and manager even if SetStorage swaps
// them meanwhile, and the shared pointer keeps the old manager alive until the caller is done.
std::pair<std::string, std::shared_ptr<storage::StorageManager>> ServicePelkin::Pair() {
  std::lock_guard lk(mutex_);
  return {rootPath_, storageMgr_};
}

void ServicePelkin::SetStorage(std::string root, std::shared_ptr<storage::StorageManager> storage) {
  // Both locks are needed: subscription code reads these fields under Locked alone, Pair under
  // mutex_ alone.
  Locked l1(*this);
  std::lock_guard l2(mutex_);
  rootPath_ = std::move(root);
  storageMgr_ = std::move(storage);
}

bool ServicePelkin::HasSubscriptions() {
  Locked lk(*this);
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

// The order is version, then addr, the reverse of RegisterServiceWithAddr; both are strings, so a
// swap compiles.
base::Status ServicePelkin::UnRegisterServiceWithAddr(const std::string& version,
                                                      const std::string& addr) {
  auto [root, storage] = Pair();
  if (!storage) return errors::NewPelkinError(errors::ZkConnectionLoss);
  // Must match the path registerService builds, or the node stays: root "/r", service "s", version
  // "1.0" and addr "h1" give "/r/s/1.0/provider/h1".
  const std::string path =
      root + "/" + config_->MeteData->Service + "/" + version + "/provider/" + addr;
  return storage->RemoveInRecursive(path);
}

base::Status ServicePelkin::registerService(const std::string& root,
                                            storage::StorageManager& storage,
                                            const std::string& addr,
                                            const std::string& api_version) {
  // The address is checked before the version, so with both empty the caller sees ServiceMissAddr.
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
  // Only after the node has been set. The post is queued, so its outcome cannot turn a successful
  // registration into an error.
  PushService(m.Project, m.Group, m.Service, api_version);
  return base::OkStatus();
}

void ServicePelkin::PushService(std::string project, std::string group, std::string service,
                                std::string api_version) {
  // The job runs after this call may have returned: it owns the moved strings, a copy of the URL
  // and a share of the client, and does not capture this.
  Post("register_service_info post",
       [client = client_, url = config_->CompanionUrl, project = std::move(project),
        group = std::move(group), service = std::move(service),
        api_version = std::move(api_version)] {
         (void)pushService(*client, url, project, group, service, api_version);
       });
}

void ServicePelkin::PushFeedback(common::ServiceFeedback feedback) {
  // pushServiceFeedback takes the logger by reference, hence the captured shared pointer that
  // keeps it alive while the job waits.
  Post("service feedback post",
       [client = client_, url = config_->CompanionUrl, f = std::move(feedback), log = log_] {
         (void)pushServiceFeedback(*client, url, f, *log);
       });
}

// Runs job on the post worker; a full queue drops it: one line, then at most one per 10 s.
void ServicePelkin::Post(const char* what, std::function<void()> job) {
  if (posts_.Post(std::move(job))) return;
  if (dropped_lines_.Admit(what, base::Clock::Real().Now()) < 0) return;
  log_->Errorf("%s dropped: %d waiting, %d dropped so far", what, posts_.waiting(),
               posts_.dropped());
}

base::Status ServicePelkin::registerConsumer(const common::ServiceSubscribeItem& service,
                                             const std::string& addr) {
  if (addr.empty()) {
    base::Status st = errors::NewPelkinError(errors::ServiceMissAddr);
    log_->Errorf("registerConsumer: %s", st);
    return st;
  }
  // Reads storageMgr_ and rootPath_ directly instead of through Pair, which relies on the caller
  // holding Locked, as UseAndSubscribeService does.
  if (!storageMgr_) return errors::NewPelkinError(errors::ZkConnectionLoss);
  const std::string parent =
      rootPath_ + "/" + service.ServiceName + "/" + service.ApiVersion + "/consumer";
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

// Subscriptions

std::string ServicePelkin::servicePath(const common::ServiceSubscribeItem& item) const {
  return rootPath_ + "/" + item.ServiceName + "/" + item.ApiVersion;
}

// weak_from_this gives an empty pointer unless a shared_ptr owns this object; callbacks made
// without such an owner would drop every event.
std::shared_ptr<ServiceChangedCallback> ServicePelkin::NewServiceChangedCallback(
    const common::ServiceSubscribeItem& item, const std::string& event_type,
    ServiceHandler handler) {
  return std::make_shared<ServiceChangedCallback>(item, event_type, std::move(handler),
                                                  weak_from_this());
}

// Only a failed read is an error. An empty value or one that does not decode yields a provider
// with the default configuration, so a success has a non-null Config, which readService relies on.
// A null cb reads without a watch.
base::Result<std::shared_ptr<common::ServiceInstance>> getServiceInstance(
    storage::StorageManager& storage, const std::string& dir, const std::string& addr,
    std::shared_ptr<storage::common::ChangedCallback> cb, log::Logger& log) {
  const std::string path = dir + "/" + addr;
  auto r = cb ? storage.GetDataWithWatch(path, std::move(cb)) : storage.GetData(path);
  if (!r.ok()) {
    log.Infof("get data from %v err %v:", path, r.status());
    return r.status();
  }
  auto inst = std::make_shared<common::ServiceInstance>();
  inst->Addr = addr;
  if (r->empty()) {
    log.Infof("get data from %v is empty :", path);
    inst->Config = std::make_shared<common::ServiceInstanceConfig>(DefaultInstanceConfig());
    return inst;
  }
  auto d = common::DecodeValue(*r);
  if (!d.ok()) {
    log.Infof("service instance data is %v,unmarsh err: %v", *r, d.status());
    inst->Config = std::make_shared<common::ServiceInstanceConfig>(DefaultInstanceConfig());
    return inst;
  }
  inst->Config = std::make_shared<common::ServiceInstanceConfig>(
      utils::serviceutil::ParseServiceConfigData(d->payload));
  return inst;
}

// storageMgr_ must not be null. Failed reads are skipped, so the result may be shorter than addrs
// and positions need not correspond; the caller goes by Addr. The one cb serves all addresses.
common::InstanceList ServicePelkin::getServiceInstanceByAddrList(
    const std::vector<std::string>& addrs, const std::string& dir,
    std::shared_ptr<ServiceChangedCallback> cb) {
  common::InstanceList out;
  for (const auto& a : addrs) {
    log_->Debugf(" [ getServiceInstanceByAddrList] providerAddr: %s %s %s", a, " rootPath :", dir);
    auto inst = getServiceInstance(*storageMgr_, dir, a, cb, *log_);
    if (inst.ok()) out.push_back(std::move(*inst));
  }
  return out;
}

base::Result<common::Service> ServicePelkin::getServiceWithWatcher(
    const std::string& path, const common::ServiceSubscribeItem& item, ServiceHandler handler) {
  return readService(path, item, &handler);
}

base::Result<common::Service> ServicePelkin::getService(const std::string& path,
                                                        const common::ServiceSubscribeItem& item) {
  return readService(path, item, nullptr);
}

// The one read of both: with a handler, every node is read with a watch that reports to it and a
// node made because it was missing is watched too; without one, nothing is watched and a missing
// provider folder reads as empty. The two also log different texts.
base::Result<common::Service> ServicePelkin::readService(const std::string& path,
                                                         const common::ServiceSubscribeItem& item,
                                                         const ServiceHandler* handler) {
  const bool watch = handler != nullptr;
  const ServiceKey key{item.ServiceName, item.ApiVersion};
  common::Service svc{item.ServiceName, item.ApiVersion, common::InstanceList{}, nullptr};
  if (auto it = serviceZkData_.find(key); watch && it != serviceZkData_.end())
    log_->Infof("zk data %v ", AddrText(it->second.ProviderList));
  // Replaces the raw record before the first read, so stale providers vanish and a failure part
  // way leaves just what was read so far. Both modes do this.
  ServiceZkData& zk = serviceZkData_[key] =
      ServiceZkData{item.ServiceName, item.ApiVersion, {}, nullptr, {}};
  storage::StorageManager& sm = *storageMgr_;
  auto callback = [&](const std::string& event) -> std::shared_ptr<ServiceChangedCallback> {
    return watch ? NewServiceChangedCallback(item, event, *handler) : nullptr;
  };
  auto read_data = [&](const std::string& node, const std::shared_ptr<ServiceChangedCallback>& cb) {
    return watch ? sm.GetDataWithWatch(node, cb) : sm.GetData(node);
  };

  const std::string dir = path + "/provider";
  auto dir_cb = callback(kEventServiceInstance);
  auto list = [&] { return watch ? sm.GetChildrenWithWatch(dir, dir_cb) : sm.GetChildren(dir); };
  auto children = list();
  // Only a missing folder is created; any other listing error ends the read, unlike errors at conf
  // or route, which are logged and passed over.
  if (!children.ok() && storage::IsNoNode(children.status())) {
    if (base::Status st = sm.SetPath(dir); !st.ok()) {
      log_->Infof(watch ? "[ GetChildrenWithWatch ] creade node: %v"
                        : "[ GetChildrenWithWatch ] create node: %s",
                  dir);
      return st;
    }
    children = watch ? list() : std::vector<std::string>{};
  }
  if (!children.ok()) {
    log_->Infof("query service provider from %v, err: %v", dir, children.status());
    return children.status();
  }
  if (children->empty()) {
    if (watch)
      log_->Infof(" [ getServiceWithWatcher ]current  service provider is emtpy %v", "");
    else
      log_->Infof("[ getServiceWithWatcher ] current not have service provider");
  }
  for (const auto& child : *children) {
    auto inst = getServiceInstance(sm, dir, child, callback(kEventServiceInstanceConfig), *log_);
    if (!inst.ok()) {
      if (watch)
        log_->Infof("query service instance err: %v, path: %v", inst.status(), dir + "/" + child);
      else
        log_->Infof("query instance info err，path=: %v , err: %v", dir + "/" + child,
                    inst.status());
      continue;
    }
    // The raw record takes invalid providers too; the returned list shares the same pointer for
    // valid ones, so a later configuration written through one is seen through the other.
    zk.ProviderList[child] = *inst;
    if ((*inst)->Config->IsValid) svc.ProviderList->push_back(*inst);
  }

  const std::string conf = path + "/conf";
  auto conf_cb = callback(kEventServiceConfig);
  auto c = read_data(conf, conf_cb);
  if (!c.ok()) {
    log_->Infof(watch ? "query config data err from %v, err: %v"
                      : "query config data err from %v , err %v ",
                conf, c.status());
    if (storage::IsNoNode(c.status())) {
      log_->Infof(watch ? "create node: %s" : "create node: %v", conf);
      // The value of this second read is ignored: its purpose is to arm conf_cb on the node just
      // created.
      if (sm.SetPath(conf).ok() && watch) (void)read_data(conf, conf_cb);
    }
  } else if (!c->empty()) {
    auto d = common::DecodeValue(*c);
    // Stays empty when decoding fails, so a bad value ends as an empty configuration rather than
    // an error.
    std::string payload;
    if (d.ok())
      payload = std::move(d->payload);
    else
      log_->Infof(watch ? "parse data err %v" : "parse data errr  %s", d.status());
    svc.Config = std::make_shared<common::ServiceConfig>(common::ServiceConfig{payload});
    zk.Config = std::make_shared<common::ServiceConfig>(common::ServiceConfig{payload});
  } else {
    log_->Infof(watch ? "get config data from path: %v is emtpy"
                      : "query data from path: %v ,data is empty ",
                conf);
  }
  // Callers get a non-null configuration; zk.Config stays null when the node gave no data.
  if (!svc.Config) svc.Config = std::make_shared<common::ServiceConfig>();

  const std::string route = path + "/route";
  auto route_cb = callback(kEventServiceRoute);
  auto r = read_data(route, route_cb);
  if (!r.ok()) {
    log_->Infof(watch ? "query route data from path: %v %v" : "get route data from path %v ,err %v",
                route, r.status());
    if (storage::IsNoNode(r.status())) {
      log_->Infof("create node: %s", route);
      if (sm.SetPath(route).ok() && watch) (void)read_data(route, route_cb);
    }
    // Leaving here and at the two returns below skips the filter: without a usable route each
    // valid provider is visible.
    return svc;
  }
  if (r->empty()) {
    log_->Infof(
        watch ? "query route data from path: %v empty" : "get route data from path %v is empty",
        route);
    return svc;
  }
  auto d = common::DecodeValue(*r);
  if (!d.ok()) {
    log_->Infof(watch ? "parse err %s" : "parse route data err %s ", d.status());
    return svc;
  }
  // Stored before filtering, since later provider events filter with zk.Route, without reading the
  // route node again.
  zk.Route = route::ParseRouteData(d->payload);
  svc.ProviderList = route::FilterServiceByRouteData(&zk.Route, config_->MeteData->Address,
                                                     std::move(*svc.ProviderList));
  return svc;
}

void ServicePelkin::cacheService(const ServiceKey& key) {
  auto it = subscribedService_.find(key);
  if (it == subscribedService_.end()) return;
  (void)CacheService(config_->CachePath, &it->second, log_.get());
}

base::Result<ServiceMap> ServicePelkin::UseAndSubscribeService(
    const std::vector<common::ServiceSubscribeItem>& items, ServiceHandler handler) {
  if (items.empty()) return errors::NewPelkinError(errors::ServiceMissItem).ToStatus();
  // Tested before Locked is taken; afterwards the answer would be true for every caller.
  if (HeldByThisThread()) return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  Locked lk(*this);
  // Replaces the handler of earlier calls for ReGetServiceInfo, while watches already armed keep
  // the handler they were made with.
  handler_ = handler;
  ServiceMap out;
  if (storageMgr_) {
    for (const auto& item : items) {
      const ServiceKey key{item.ServiceName, item.ApiVersion};
      const std::string id = serviceId(item.ServiceName, item.ApiVersion);
      // A subscribed version is answered from memory, without a read or new watches. This also
      // covers the second of two equal items once the first succeeded.
      if (auto it = subscribedService_.find(key); it != subscribedService_.end()) {
        out[id] = it->second.Dumplication();
        continue;
      }
      auto s = getServiceWithWatcher(servicePath(item), item, handler);
      if (!s.ok()) {
        log_->Infof(" [ UseAndSubscribeService ] subscribe service %v, version %v , err :%v ",
                    item.ServiceName, item.ApiVersion, s.status());
        continue;
      }
      // Taken before the move on the next line empties s.
      out[id] = s->Dumplication();
      subscribedService_[key] = std::move(*s);
      if (base::Status st = registerConsumer(item, config_->MeteData->Address); !st.ok())
        log_->Errorf("registerConsumer failed, %s", st);
      cacheService(key);
    }
    return out;
  }
  if (config_->CacheService) {
    log_->Infof(" [ UseAndSubscribeService ] get service from cache");
    for (const auto& item : items) {
      const ServiceKey key{item.ServiceName, item.ApiVersion};
      auto cached = GetServiceFromCache(config_->CachePath, item, log_.get());
      if (!cached.ok()) {
        log_->Infof("%v", cached.status());
        // The version is remembered though out has no entry for it, so ReGetServiceInfo can read
        // it once storage is there.
        subscribedService_[key] = Placeholder(item);
        continue;
      }
      Complete(*cached);
      out[serviceId(item.ServiceName, item.ApiVersion)] = cached->Dumplication();
      subscribedService_[key] = std::move(*cached);
    }
    return out;
  }
  // With neither storage nor cache nothing is subscribed, and the caller gets an empty map, not an
  // error.
  log_->Infof(" [ UseAndSubscribeService ] not use cache");
  return out;
}

base::Result<ServiceMap> ServicePelkin::UseService(
    const std::vector<common::ServiceSubscribeItem>& items) {
  if (items.empty()) return errors::NewPelkinError(errors::ServiceMissItem).ToStatus();
  if (HeldByThisThread()) return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  Locked lk(*this);
  ServiceMap out;
  base::Status last;
  for (const auto& item : items) {
    const ServiceKey key{item.ServiceName, item.ApiVersion};
    const std::string id = serviceId(item.ServiceName, item.ApiVersion);
    base::Status err;
    bool have = false;
    if (storageMgr_) {
      const std::string path = servicePath(item);
      log_->Infof("%s", path);
      auto s = getService(path, item);
      if (s.ok()) {
        // An empty provider list counts as nothing found and sends the item to the cache; out[id]
        // keeps the live answer if the cache fails as well.
        have = !s->ProviderList->empty();
        out[id] = std::move(*s);
      } else {
        err = s.status();
      }
    }
    if (!have) {
      log_->Debugf("the service is null ");
      auto cached = GetServiceFromCache(config_->CachePath, item, log_.get());
      if (!cached.ok()) {
        log_->Infof("query service from cache err：%v", cached.status());
        subscribedService_[key] = Placeholder(item);
        last = err;
        continue;
      }
      Complete(*cached);
      out[id] = cached->Dumplication();
      subscribedService_[key] = std::move(*cached);
    }
    // A live result with providers goes to the cache file and to out but not to
    // subscribedService_, so watch events do not update it.
    last = CacheService(config_->CachePath, &out[id], log_.get());
    if (!last.ok()) log_->Errorf("CacheService failed");
  }
  if (!last.ok()) return last;
  return out;
}

base::Status ServicePelkin::UnSubscribeService(const std::string& key) {
  if (key.empty()) return base::OkStatus();
  if (HeldByThisThread()) return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  Locked lk(*this);
  // Joined ids are compared instead of splitting key, as an underscore may also occur in a name or
  // version. serviceZkData_ is left as it is; callbacks that fire later find no subscription and
  // change nothing.
  std::erase_if(subscribedService_,
                [&](const auto& e) { return serviceId(e.first.first, e.first.second) == key; });
  return base::OkStatus();
}

void ServicePelkin::ReGetServiceInfo() {
  Locked lk(*this);
  for (const auto& [key, zk] : serviceZkData_)
    log_->Infof("all zk data  %v ,%v", serviceId(key.first, key.second), AddrText(zk.ProviderList));
  // The lock is held for the whole loop, handler calls included. HeldByThisThread keeps a handler
  // from inserting or erasing in subscribedService_ during the iteration, which could invalidate
  // stored.
  for (auto& [key, stored] : subscribedService_) {
    const common::ServiceSubscribeItem item{stored.ServiceName, stored.ApiVersion};
    std::optional<common::Service> prev;
    // A placeholder (nothing known) counts as no reading: the cache file stands in.
    const bool placeholder = (!stored.ProviderList || stored.ProviderList->empty()) &&
                             (!stored.Config || stored.Config->JsonConfig.empty());
    if (!placeholder) {
      prev = stored;
    } else if (auto cached = GetServiceFromCache(config_->CachePath, item, log_.get());
               cached.ok()) {
      Complete(*cached);
      prev = std::move(*cached);
    }
    std::optional<common::Service> curr;
    auto s = getServiceWithWatcher(servicePath(item), item, handler_);
    if (!s.ok())
      log_->Errorf("query info err %s", s.status());
    else
      curr = std::move(*s);
    if (!curr) log_->Infof("query service is empty ");
    // An exception from a handler is logged here, so the remaining subscriptions are still read
    // and stored.
    try {
      ChangeEvent(prev ? &*prev : nullptr, curr ? &*curr : nullptr, handler_.get(), *log_);
    } catch (const std::exception& e) {
      log_->Errorf("service handler failed: %v", std::string(e.what()));
    } catch (...) {
      log_->Errorf("service handler failed: %v", "unknown error");
    }
    for (const auto& [k, z] : serviceZkData_)
      log_->Infof("all zk data event %v ,%v", serviceId(k.first, k.second),
                  AddrText(z.ProviderList));
    // Done after ChangeEvent, which still needs curr. A failed read leaves a placeholder, so the
    // next run turns to the cache file for its previous state.
    stored = curr ? std::move(*curr) : Placeholder(item);
    (void)CacheService(config_->CachePath, &stored, log_.get());
  }
}

base::Status pushService(const utils::httputil::Client& client, const std::string& companionUrl,
                         const std::string& project, const std::string& group,
                         const std::string& service, const std::string& apiVersion) {
  // The suffix starts with a slash and is appended as is, so a companionUrl ending in one would
  // yield two.
  return companion::RegisterService(client, companionUrl + "/pelkin/register_service_info", project,
                                    group, service, apiVersion);
}

base::Status pushServiceFeedback(const utils::httputil::Client& client,
                                 const std::string& companionUrl,
                                 const common::ServiceFeedback& feedback, log::Logger& log) {
  return companion::FeedbackForService(client, companionUrl + "/pelkin/push_service_feedback",
                                       feedback, log);
}

}  // namespace pelkin
