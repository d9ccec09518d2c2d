#pragma once
// The discovery client's only door to its store of configuration files, registrations and
// watches. NewManager builds one for StorageConfig::Name "zookeeper"; the caller then calls Init,
// uses it from any thread, and calls Destroy once (the destructor does if the caller did not).
// Paths are absolute; a path that breaks the path rules fails with its PelkinError and never
// reaches the server. Values are bytes (NUL included); "absent" data (std::nullopt) differs from
// empty data.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pelkin/log/log.h"
#include "pelkin/storage/common/changed_callback.h"

namespace pelkin::storage {

struct StorageConfig {
  std::string Name;                           // "zookeeper"
  std::map<std::string, std::string> Params;  // "servers", "session_timeout" (ms), "zk_node_path"
  std::string ConfigRootPath;
  std::string ServiceRootPath;
};

// Remembered ephemeral nodes: path to the data they were made with (nullopt: made without).
using TempPaths = std::map<std::string, std::optional<std::string>>;

class StorageManager {
 public:
  virtual ~StorageManager() = default;
  virtual base::Result<bool> CheckExists(const std::string& path) = 0;
  virtual base::Status Destroy() = 0;
  virtual base::Result<std::vector<std::string>> GetChildren(const std::string& path) = 0;
  // Reads with a watch and follows the node on a task of its own (see the implementation).
  virtual base::Result<std::vector<std::string>> GetChildrenWithWatch(
      const std::string& path, std::shared_ptr<common::ChangedCallback> cb) = 0;
  virtual base::Result<std::string> GetData(const std::string& path) = 0;
  virtual base::Result<std::string> GetDataWithWatch(
      const std::string& path, std::shared_ptr<common::ChangedCallback> cb) = 0;
  virtual base::Result<std::string> GetDataWithWatchV2(
      const std::string& path, std::shared_ptr<common::ChangedCallback> cb) = 0;
  virtual std::string GetServerAddr() = 0;
  virtual TempPaths GetTempPaths() = 0;
  virtual base::Result<std::string> GetZkNodePath() = 0;
  virtual base::Status Init() = 0;
  virtual void RecoverTempPaths() = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status RemoveInRecursive(const std::string& path) = 0;
  virtual base::Status SetData(const std::string& path, const std::optional<std::string>& data) = 0;
  virtual base::Status SetPath(const std::string& path) = 0;
  virtual base::Status SetPathWithData(const std::string& path,
                                       const std::optional<std::string>& data) = 0;
  virtual base::Status SetTempPath(const std::string& path) = 0;
  virtual base::Status SetTempPathWithData(const std::string& path,
                                           const std::optional<std::string>& data) = 0;
  virtual void SetTempPaths(const TempPaths& paths) = 0;
  virtual base::Status UnWatch(const std::string& path) = 0;
  // Whether a session with the store exists now (a request could be answered at once).
  virtual bool Connected() { return true; }
};

// True for the error a read of a missing node gives.
bool IsNoNode(const base::Status& st);

// A manager for config.Name "zookeeper" (null for any other name). It logs through logger, or
// through the process-wide logger when that is null.
std::shared_ptr<StorageManager> NewManager(const StorageConfig& config,
                                           std::shared_ptr<log::Logger> logger = nullptr);

}  // namespace pelkin::storage
