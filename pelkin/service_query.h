#pragma once
// The registry listing of one project and group: "/norvane/service/<md5>" (32 lower-case hex
// digits of the project immediately followed by the group), below it one node per service, one
// per API version and a "provider" directory whose children are the provider addresses.
//
// QueryServcieChangedCallback is the receiver of every watch of one QueryServiceWatch call. It
// keeps what it last saw (services, versions, provider lists) and reports to the handler, under
// a mutex of its own (never the service lock, so a handler may call any operation):
//   a new service       INSTANCEADDED with every provider of each version (or no event)
//   a new version       the same, also when it has no provider
//   a provider set      INSTANCEADDED (new addresses), INSTANCEREMOVE (gone ones), also none
//   a provider's value  INSTANCEREMOVE when it turns invalid, INSTANCEADDED when valid again
// Reported instances carry their address only. Services and versions that go stay known.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelkin/service_pelkin.h"
#include "pelkin/storage/common/changed_callback.h"

namespace pelkin {

// "/norvane/service/" + the lower-case hex MD5 of project + group.
std::string QueryRootPath(const std::string& project, const std::string& group);

// The names of fresh not in old (fresh's order), and those of old not in fresh (old's order).
std::pair<std::vector<std::string>, std::vector<std::string>> diffProvider(
    const std::vector<std::string>& fresh, const std::vector<std::string>& old);

class QueryServcieChangedCallback final
    : public storage::common::ChangedCallback,
      public std::enable_shared_from_this<QueryServcieChangedCallback> {
 public:
  QueryServcieChangedCallback(ServiceHandler handler, std::shared_ptr<storage::StorageManager> sm,
                              std::shared_ptr<log::Logger> log);

  // The first listing, with watches on every level; the mutex is held throughout so that
  // changes seen meanwhile are handled against complete caches.
  base::Result<QueryResult> Walk(const std::string& root);

  void ChildDeleteCallBack(const std::string&) override {}
  void ChildrenChangedCallback(const std::string& path, const std::string& node,
                               const std::vector<std::string>& children) override;
  void DataChangedCallback(const std::string& path, const std::string& node,
                           const std::string& data) override;
  void Process(const std::string&, const std::string&) override {}

 private:
  // With mu_ held.
  void serviceCallback(const std::string& root, const std::vector<std::string>& children);
  void versionCallback(const std::string& path, const std::vector<std::string>& children);
  void providerCallback(const std::vector<std::string>& fields,
                        const std::vector<std::string>& children);
  // Arms the provider directory and node watches of one version; gives every provider listed.
  std::vector<std::string> followVersion(const std::string& version_path);
  void report(const std::string& service, const std::string& version,
              const std::vector<common::ServiceInstanceChangedEvent>& events);

  const ServiceHandler handler_;
  const std::weak_ptr<storage::StorageManager> sm_;
  const std::shared_ptr<log::Logger> log_;
  std::mutex mu_;
  QueryResult provciderCache_;                                    // guarded by mu_
  std::map<std::string, std::vector<std::string>> versionCache_;  // guarded by mu_
  std::vector<std::string> serviceCache_;                         // guarded by mu_
};

}  // namespace pelkin
