#pragma once
// ZkManager: the storage manager over the multi-threaded ZooKeeper C client.
//
// Sessions. After every session establishment (the first included) the manager re-creates every
// remembered ephemeral node with its data, on a task of its own. When a session expires the C
// client's handle is dead for good; the manager then opens a new handle, every live watch re-arms
// itself on it (reporting a change it missed meanwhile) and the ephemeral nodes are re-created.
// A request made while there is no session waits for one, at most the session time-out.
//
// Watches. GetDataWithWatch and GetChildrenWithWatch follow their node until the node is gone,
// the re-read fails (4 and 6 attempts), a callback throws, or Destroy; the one-shot
// GetDataWithWatchV2 calls Process once. Only node events reach a watch: the C client's session
// events (disconnection, reconnection) are filtered out, an expiry makes the watch re-arm.
// Every watch of a manager runs on the manager's one dispatch task, in the order the C client
// delivers the events: a registry of thousands of nodes costs memory, not threads. A callback
// that blocks holds up the other watches of its manager.
//
// Threads: every operation may be called from any thread, callbacks included. Callbacks run on
// the dispatch task, never under a lock of the manager. Destroy closes the handle, stops every
// task and waits for none of them; the destructor joins them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pelkin/storage/storage.h"

namespace pelkin::storage::zookeeper {

class Core;

class ZkManager : public StorageManager {
 public:
  ZkManager(std::map<std::string, std::string> params, std::shared_ptr<log::Logger> logger);
  ~ZkManager() override;
  ZkManager(const ZkManager&) = delete;
  ZkManager& operator=(const ZkManager&) = delete;

  base::Result<bool> CheckExists(const std::string& path) override;
  base::Status Destroy() override;
  base::Result<std::vector<std::string>> GetChildren(const std::string& path) override;
  base::Result<std::vector<std::string>> GetChildrenWithWatch(
      const std::string& path, std::shared_ptr<common::ChangedCallback> cb) override;
  base::Result<std::string> GetData(const std::string& path) override;
  base::Result<std::string> GetDataWithWatch(const std::string& path,
                                             std::shared_ptr<common::ChangedCallback> cb) override;
  base::Result<std::string> GetDataWithWatchV2(
      const std::string& path, std::shared_ptr<common::ChangedCallback> cb) override;
  std::string GetServerAddr() override;
  TempPaths GetTempPaths() override;
  base::Result<std::string> GetZkNodePath() override;
  base::Status Init() override;
  void RecoverTempPaths() override;
  base::Status Remove(const std::string& path) override;
  base::Status RemoveInRecursive(const std::string& path) override;
  base::Status SetData(const std::string& path, const std::optional<std::string>& data) override;
  base::Status SetPath(const std::string& path) override;
  base::Status SetPathWithData(const std::string& path,
                               const std::optional<std::string>& data) override;
  base::Status SetTempPath(const std::string& path) override;
  base::Status SetTempPathWithData(const std::string& path,
                                   const std::optional<std::string>& data) override;
  void SetTempPaths(const TempPaths& paths) override;
  base::Status UnWatch(const std::string& path) override;
  bool Connected() override;

  friend struct TEST_Peer;  // tests read the session to expire it (zk_manager_testing.h)

 private:
  std::shared_ptr<Core> core_;
};

std::shared_ptr<ZkManager> NewZkManager(std::map<std::string, std::string> params,
                                        std::shared_ptr<log::Logger> logger);

}  // namespace pelkin::storage::zookeeper
