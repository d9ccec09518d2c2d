#pragma once
// Records that cross the discovery client's interface, the two handler interfaces through which
// users learn of changes, and the node value decoder. Records are plain values; the shared
// references (std::shared_ptr) inside a Service are what Dumplication copies deeply.
// Handlers are called from the client's watch tasks: calls for different nodes may run at once,
// so a handler guards its own state.
#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace pelkin::common {

struct ServiceMeteData {
  std::string Project;
  std::string Group;
  std::string Service;
  std::string Version;
  std::string Address;  // own address for registrations; filled with the local one when empty

  // Project and group set; the other fields are not looked at.
  bool Check() const { return !Project.empty() && !Group.empty(); }
};

// The start-up record of a discovery manager.
struct BootConfig {
  std::string CompanionUrl;   // base URL of the companion service; request paths are appended
  std::string CachePath;      // cache directory; empty: "<working directory>/pelkincache"
  bool CacheConfig = false;   // serve configuration subscriptions from the cache without storage
  bool CacheService = false;  // serve service subscriptions from the cache without storage
  std::chrono::nanoseconds ExpireTimeout{0};  // ZooKeeper session time-out; 0 or less: 3 s
  // The process's identity, shared with the caller: the address found at start is written here.
  std::shared_ptr<ServiceMeteData> MeteData;
};

struct Config {
  std::string Name;                           // file name
  std::string File;                           // content (bytes), without the node value header
  std::map<std::string, std::any> ConfigMap;  // present and empty as the client delivers it
};

struct ConfigErrInfo {
  std::string FileName;
  int ErrCode = 0;
  std::string ErrMsg;
};

struct ServiceInstanceConfig {
  bool IsValid = false;
  std::string UserConfig;  // the provider's own configuration as JSON text
};

struct ServiceInstance {
  std::string Addr;
  std::shared_ptr<ServiceInstanceConfig> Config;  // may be absent

  // A new instance with the same address and a new copy of the configuration.
  std::shared_ptr<ServiceInstance> Dumplication() const;
};

using InstanceList = std::vector<std::shared_ptr<ServiceInstance>>;

struct ServiceConfig {
  std::string JsonConfig;
};

struct Service {
  std::string ServiceName;
  std::string ApiVersion;
  std::optional<InstanceList> ProviderList;  // absent: never filled (written as null)
  std::shared_ptr<ServiceConfig> Config;     // may be absent

  // A copy that shares nothing a later change of this record could alter.
  Service Dumplication() const;
};

using InstanceChangedEventType = std::string;
inline const InstanceChangedEventType INSTANCEADDED = "INSTANCEADDED";
inline const InstanceChangedEventType INSTANCEREMOVE = "INSTANCEREMOVE";

struct ServiceInstanceChangedEvent {
  InstanceChangedEventType EventType;
  InstanceList ServerList;
};

struct ServiceSubscribeItem {
  std::string ServiceName;
  std::string ApiVersion;
};

struct ServiceInfo {
  std::string ApiVersion;
  std::vector<std::string> ProviderList;  // provider addresses
};

struct ConfigFeedback {
  std::string PushID;
  std::shared_ptr<ServiceMeteData> ServiceMete;
  std::string Config;      // file name
  int64_t UpdateTime = 0;  // seconds since 1970 UTC
  int UpdateStatus = 0;
  int64_t LoadTime = 0;  // seconds since 1970 UTC
  int LoadStatus = 0;
  std::string GrayGroupId;
};

struct ServiceFeedback {
  std::string PushID;
  std::shared_ptr<ServiceMeteData> ServiceMete;
  std::string Provider;
  std::string ProviderVersion;
  int64_t UpdateTime = 0;
  int UpdateStatus = 0;
  int64_t LoadTime = 0;
  int LoadStatus = 0;
  int Type = 0;
};

struct StorageInfo {
  std::vector<std::string> Addr;  // ZooKeeper servers, host:port
  std::string ConfigRootPath;
  std::string ServiceRootPath;
  std::string ZkNodePath;
};

struct RouteItem {
  std::string Id;
  std::vector<std::string> Consumer;
  std::vector<std::string> Provider;
  std::string Only;  // "Y" reserves the providers for the rule's consumers
  std::string Name;
};

struct ServiceRoute {
  std::vector<std::shared_ptr<common::RouteItem>> RouteItem;  // never null entries
};

class ConfigChangedHandler {
 public:
  virtual ~ConfigChangedHandler() = default;
  // A subscribed file has a new content; true when the user took it.
  virtual bool OnConfigFileChanged(const Config& config) = 0;
  virtual bool OnConfigFilesAdded(const std::map<std::string, Config>& configs) = 0;
  virtual bool OnConfigFilesRemoved(const std::vector<std::string>& names) = 0;
  virtual void OnError(const ConfigErrInfo& info) = 0;
};

class ServiceChangedHandler {
 public:
  virtual ~ServiceChangedHandler() = default;
  virtual bool OnServiceConfigChanged(const std::string& service_name,
                                      const std::string& api_version,
                                      const ServiceConfig& config) = 0;
  virtual bool OnServiceInstanceChanged(const std::string& service_name,
                                        const std::string& api_version,
                                        const std::vector<ServiceInstanceChangedEvent>& events) = 0;
  virtual bool OnServiceInstanceConfigChanged(const std::string& service_name,
                                              const std::string& api_version,
                                              const std::string& provider_addr,
                                              const ServiceInstanceConfig& config) = 0;
};

// A node value: a 32-bit big-endian length n, n bytes of push id, then the payload.
struct DecodedValue {
  std::string push_id;
  std::string payload;
};
// Empty input: 10201; 4 bytes or fewer, or a length beyond the bytes that follow: 10000.
base::Result<DecodedValue> DecodeValue(const std::string& value);

// The service cache form: one compact JSON object (keys "ServiceName", "ApiVersion",
// "ProviderList", "Config"; providers {"Addr","Config":{"is_valid","UserConfig"}}; null for
// absent parts). Fails (JsonMarshalErr) only for text that JSON cannot carry.
base::Result<std::string> EncodeService(const Service& service);
// Reads that form: keys in any letter case, unknown keys ignored, null leaves a field empty.
// A syntax or type error is the JSON reader's error (code 0).
base::Result<Service> DecodeService(const std::string& json);

}  // namespace pelkin::common
