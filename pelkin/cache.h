#pragma once
// Local cache files of configuration files and subscribed services, kept so that a process can
// start and go on while ZooKeeper or the companion cannot be reached.
//   "<dir>/config_<name>.pelkincache":             the file's bytes as delivered
//   "<dir>/service_<name>_<version>.pelkincache":  the Service as one compact JSON object
// Writes replace a file whole (temporary file renamed over it), so concurrent writers never leave
// a partial file and readers see the old or the new content. Failures are logged at error level
// through logger (the process-wide one when null) and returned. No state; thread-safe.
#include <map>
#include <string>

#include "base/status.h"
#include "pelkin/common/common.h"
#include "pelkin/log/log.h"

namespace pelkin {

base::Status CacheConfig(const std::string& dir, const common::Config& config,
                         log::Logger* logger = nullptr);
// A name never cached: 10102.
base::Result<common::Config> GetConfigFromCache(const std::string& dir, const std::string& name,
                                                log::Logger* logger = nullptr);
// Every cached entry whose name less a leading "config_" starts with prefix and that ends with
// "pelkincache", keyed by that name less ".pelkincache". A missing directory: 10102.
base::Result<std::map<std::string, common::Config>> GetAllConfigFromCache(
    const std::string& dir, const std::string& prefix, log::Logger* logger = nullptr);
// service null: nothing is written.
base::Status CacheService(const std::string& dir, const common::Service* service,
                          log::Logger* logger = nullptr);
base::Result<common::Service> GetServiceFromCache(const std::string& dir,
                                                  const common::ServiceSubscribeItem& item,
                                                  log::Logger* logger = nullptr);

}  // namespace pelkin
