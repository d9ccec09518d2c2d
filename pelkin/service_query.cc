/*
 * Lists the services, versions and provider addresses registered under one project and group,
 * either once or with watches that keep reporting changes. Both listings descend from a hashed
 * root path, one level of child nodes at a time. The watching one first fills the caches in Walk;
 * later notifications are sorted by path depth, compared with those caches, and turned into events
 * for the handler. One mutex covers the first walk and the callbacks that follow, so changes are
 * applied one after another to a consistent picture.
 */
#include "pelkin/service_query.h"

#include <openssl/evp.h>

#include <algorithm>

#include "pelkin/errors/errors.h"
#include "pelkin/utils/serviceutil.h"

namespace pelkin {
namespace {

// A leading slash yields an empty field 0, so "/a/b" gives three fields: "", "a" and "b". The
// callbacks' field counts and indexes depend on this. An empty path gives one empty field.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The other fields of each instance keep their defaults, so a handler can rely on Addr alone.
common::InstanceList AddressesOnly(const std::vector<std::string>& addrs) {
  common::InstanceList out;
  for (const auto& a : addrs) {
    auto i = std::make_shared<common::ServiceInstance>();
    i->Addr = a;
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

std::string QueryRootPath(const std::string& project, const std::string& group) {
  const std::string text = project + group;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // MD5 sets n to 16, so the loop below writes 32 digits although the buffer has room for the
  // largest digest.
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "/norvane/service/";
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xa3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// With fresh {a, b} and old {b, c} the result is {a} and {c}. Order alone makes no difference, and
// a name repeated within one list is repeated in the output.
std::pair<std::vector<std::string>, std::vector<std::string>> diffProvider(
    const std::vector<std::string>& fresh, const std::vector<std::string>& old) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& f : fresh)
    if (std::find(old.begin(), old.end(), f) == old.end()) out.first.push_back(f);
  for (const auto& o : old)
    if (std::find(fresh.begin(), fresh.end(), o) == fresh.end()) out.second.push_back(o);
  return out;
}

base::Result<QueryResult> ServicePelkin::QueryService(const std::string& project,
                                                      const std::string& group) {
  if (project.empty() || group.empty())
    return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  // The local shared pointer keeps the storage manager alive for the whole listing, even if the
  // service switches to another one meanwhile.
  auto sm = Pair().second;
  if (!sm) return errors::NewPelkinError(errors::ZkConnectionLoss).ToStatus();
  const std::string root = QueryRootPath(project, group);
  auto services = sm->GetChildren(root);
  // Only a failure at the root fails the call. Further down, a service whose versions cannot be
  // read is left out, while a version whose provider directory cannot be read is still listed with
  // no addresses.
  if (!services.ok()) return services.status();
  QueryResult out;
  for (const auto& svc : *services) {
    auto versions = sm->GetChildren(root + "/" + svc);
    if (!versions.ok()) continue;
    for (const auto& v : *versions) {
      const std::string dir = root + "/" + svc + "/" + v + "/provider";
      common::ServiceInfo info{v, {}};
      auto providers = sm->GetChildren(dir);
      if (providers.ok()) {
        for (const auto& a : *providers) {
          // An address is listed only if its instance can be read and its configuration is valid.
          // Walk is more lenient and keeps addresses whose value is missing or undecodable.
          auto inst = getServiceInstance(*sm, dir, a, nullptr, *log_);
          if (inst.ok() && (*inst)->Config->IsValid) info.ProviderList.push_back(a);
        }
      }
      out[svc].push_back(std::move(info));
    }
  }
  return out;
}

base::Result<QueryResult> ServicePelkin::QueryServiceWatch(const std::string& project,
                                                           const std::string& group,
                                                           ServiceHandler handler) {
  if (project.empty() || group.empty())
    return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  auto sm = Pair().second;
  if (!sm) return errors::NewPelkinError(errors::ZkConnectionLoss).ToStatus();
  // Walk calls shared_from_this, so the object must already be owned by a shared pointer. Once
  // this function returns, only references handed out with the watches can keep it alive.
  auto cb = std::make_shared<QueryServcieChangedCallback>(std::move(handler), sm, log_);
  return cb->Walk(QueryRootPath(project, group));
}

// The manager is held weakly, so a callback registered with it does not prolong its life; each use
// has to lock the pointer and cope with null.
QueryServcieChangedCallback::QueryServcieChangedCallback(
    ServiceHandler handler, std::shared_ptr<storage::StorageManager> sm,
    std::shared_ptr<log::Logger> log)
    : handler_(std::move(handler)), sm_(sm), log_(std::move(log)) {}

// The mutex is not recursive: a notification must arrive on another thread, where it waits until
// the caches are filled, and not from inside one of the watch calls made here.
base::Result<QueryResult> QueryServcieChangedCallback::Walk(const std::string& root) {
  std::lock_guard lk(mu_);
  auto sm = sm_.lock();
  if (!sm) return errors::NewPelkinError(errors::ZkConnectionLoss).ToStatus();
  auto services = sm->GetChildrenWithWatch(root, shared_from_this());
  if (!services.ok()) return services.status();
  QueryResult out;
  for (const auto& svc : *services) {
    // The names recorded here and in versionCache_ are the baseline against which later child
    // lists are compared.
    serviceCache_.push_back(svc);
    auto versions = sm->GetChildrenWithWatch(root + "/" + svc, shared_from_this());
    if (!versions.ok()) continue;
    for (const auto& v : *versions) {
      versionCache_[svc].push_back(v);
      const std::string dir = root + "/" + svc + "/" + v + "/provider";
      common::ServiceInfo info{v, {}};
      auto providers = sm->GetChildrenWithWatch(dir, shared_from_this());
      if (providers.ok()) {
        for (const auto& a : *providers) {
          const std::string path = dir + "/" + a;
          auto r = sm->GetDataWithWatch(path, shared_from_this());
          // Validity is presumed. Only a value that decodes and says otherwise hides the address,
          // and its watch is requested all the same, so it can be added when the value turns
          // valid.
          bool valid = true;
          if (!r.ok() || r->empty()) {
            log_->Infof("get data from %v is empty :", path);
          } else if (auto d = common::DecodeValue(*r); !d.ok()) {
            log_->Infof("service instance data is %v,unmarsh err: %v", *r, d.status());
          } else {
            valid = utils::serviceutil::ParseServiceConfigData(d->payload).IsValid;
          }
          if (valid) info.ProviderList.push_back(a);
        }
      }
      out[svc].push_back(std::move(info));
    }
  }
  provciderCache_ = out;
  return out;
}

void QueryServcieChangedCallback::report(
    const std::string& service, const std::string& version,
    const std::vector<common::ServiceInstanceChangedEvent>& events) {
  // Runs with mu_ held, so reports reach the handler one at a time, and a slow handler delays the
  // handling of further changes. A null handler is accepted; the cache updates still happen.
  if (handler_) (void)handler_->OnServiceInstanceChanged(service, version, events);
}

// An empty result can mean no providers, a failed listing or a manager that is gone. The values
// are read only for the sake of their watches, so validity is not checked here.
std::vector<std::string> QueryServcieChangedCallback::followVersion(
    const std::string& version_path) {
  auto sm = sm_.lock();
  if (!sm) return {};
  const std::string dir = version_path + "/provider";
  auto providers = sm->GetChildrenWithWatch(dir, shared_from_this());
  if (!providers.ok()) return {};
  for (const auto& a : *providers) (void)sm->GetDataWithWatch(dir + "/" + a, shared_from_this());
  return *providers;
}

void QueryServcieChangedCallback::ChildrenChangedCallback(
    const std::string& path, const std::string&, const std::vector<std::string>& children) {
  std::lock_guard lk(mu_);
  const auto fields = Split(path);
  // Depth tells the level: the root "/norvane/service/<md5>" has 4 fields, a service node 5, and a
  // provider directory 7, as "/<service>/<version>/provider" adds three.
  switch (fields.size()) {
    case 4:
      serviceCallback(path, children);
      break;
    case 5:
      versionCallback(path, children);
      break;
    case 7:
      providerCallback(fields, children);
      break;
    default:
      break;
  }
}

void QueryServcieChangedCallback::serviceCallback(const std::string& root,
                                                  const std::vector<std::string>& children) {
  // Only additions matter at this level. With {a, b} cached and children {b, c}, just c is
  // followed and the cache becomes {a, b, c}; if a returns later, it is not reported as new.
  const auto added = diffProvider(children, serviceCache_).first;
  auto sm = sm_.lock();
  if (added.empty() || !sm) return;
  for (const auto& svc : added) {
    serviceCache_.push_back(svc);
    auto versions = sm->GetChildrenWithWatch(root + "/" + svc, shared_from_this());
    if (!versions.ok()) continue;
    for (const auto& v : *versions) {
      versionCache_[svc].push_back(v);
      auto addrs = followVersion(root + "/" + svc + "/" + v);
      provciderCache_[svc].push_back({v, addrs});
      std::vector<common::ServiceInstanceChangedEvent> events;
      if (!addrs.empty()) events.push_back({common::INSTANCEADDED, AddressesOnly(addrs)});
      report(svc, v, events);
    }
  }
}

void QueryServcieChangedCallback::versionCallback(const std::string& path,
                                                  const std::vector<std::string>& children) {
  const std::string svc = Split(path)[4];
  auto known = versionCache_.find(svc);
  if (known == versionCache_.end()) return;
  // The difference is a separate vector that lives as long as the loop, so appending to the cached
  // list inside it does not disturb the iteration.
  for (const auto& v : diffProvider(children, known->second).first) {
    known->second.push_back(v);
    auto addrs = followVersion(path + "/" + v);
    provciderCache_[svc].push_back({v, addrs});
    std::vector<common::ServiceInstanceChangedEvent> events;
    if (!addrs.empty()) events.push_back({common::INSTANCEADDED, AddressesOnly(addrs)});
    report(svc, v, events);
  }
}

void QueryServcieChangedCallback::providerCallback(const std::vector<std::string>& fields,
                                                   const std::vector<std::string>& children) {
  const std::string& svc = fields[4];
  const std::string& version = fields[5];
  auto entry = provciderCache_.find(svc);
  if (entry == provciderCache_.end()) return;
  auto info = std::find_if(entry->second.begin(), entry->second.end(),
                           [&](const common::ServiceInfo& i) { return i.ApiVersion == version; });
  if (info == entry->second.end()) return;
  // The old list is moved out before it is overwritten, since the comparison needs both. Old {a,
  // b} and children {b, c} give c as added and a as deleted.
  const std::vector<std::string> old = std::move(info->ProviderList);
  info->ProviderList = children;
  const auto [added, deleted] = diffProvider(children, old);
  if (auto sm = sm_.lock()) {
    std::string dir;
    // Starts at 1 because field 0 is the empty text before the leading slash; including it would
    // double that slash.
    for (std::size_t i = 1; i < fields.size(); ++i) dir += "/" + fields[i];
    // Newly listed nodes need a data watch of their own, or changes to their values would go
    // unnoticed.
    for (const auto& a : added) (void)sm->GetDataWithWatch(dir + "/" + a, shared_from_this());
  }
  std::vector<common::ServiceInstanceChangedEvent> events;
  if (!added.empty()) events.push_back({common::INSTANCEADDED, AddressesOnly(added)});
  if (!deleted.empty()) events.push_back({common::INSTANCEREMOVE, AddressesOnly(deleted)});
  report(svc, version, events);
}

void QueryServcieChangedCallback::DataChangedCallback(const std::string& path, const std::string&,
                                                      const std::string& data) {
  std::lock_guard lk(mu_);
  const auto fields = Split(path);
  // A provider node lies one level below its directory, hence 8 fields, the last being the
  // address.
  if (fields.size() != 8) {
    log_->Errorf("query service callback path %s,", path);
    return;
  }
  // An empty or undecodable value says nothing about validity, so the cached list stays as it is
  // and no report is made.
  if (data.empty()) {
    log_->Infof("get data from %v is empty :", path);
    return;
  }
  auto d = common::DecodeValue(data);
  if (!d.ok()) {
    log_->Infof("service instance data is %v,unmarsh err: %v", data, d.status());
    return;
  }
  const bool valid = utils::serviceutil::ParseServiceConfigData(d->payload).IsValid;
  const std::string& svc = fields[4];
  const std::string& version = fields[5];
  const std::string& addr = fields[7];
  auto entry = provciderCache_.find(svc);
  if (entry == provciderCache_.end()) return;
  auto info = std::find_if(entry->second.begin(), entry->second.end(),
                           [&](const common::ServiceInfo& i) { return i.ApiVersion == version; });
  if (info == entry->second.end()) return;
  auto& list = info->ProviderList;
  auto at = std::find(list.begin(), list.end(), addr);
  std::vector<common::ServiceInstanceChangedEvent> events;
  // Only a change of state counts: a listed address turning invalid or an unlisted one turning
  // valid. Other value changes leave the list alone and are not reported.
  if (at != list.end() && !valid) {
    *at = list.back();  // the last address takes its place
    // Removing a from {a, b, c} leaves {c, b}, so list order carries no meaning. addr refers to
    // the split path, not to the list, and stays usable for the event.
    list.pop_back();
    events.push_back({common::INSTANCEREMOVE, AddressesOnly({addr})});
  } else if (at == list.end() && valid) {
    list.push_back(addr);
    events.push_back({common::INSTANCEADDED, AddressesOnly({addr})});
  }
  if (!events.empty()) report(svc, version, events);
}

}  // namespace pelkin
