/*
 * Turns a configured store name into a manager and classifies its errors.
 */
#include "pelkin/storage/storage.h"

#include "pelkin/storage/zookeeper/zk_manager.h"

namespace pelkin::storage {

// Compares text, so it must match the ZNONODE message in zk_manager.cc letter for letter.
bool IsNoNode(const base::Status& st) { return st.text() == "zk: node does not exist"; }

std::shared_ptr<StorageManager> NewManager(const StorageConfig& config,
                                           std::shared_ptr<log::Logger> logger) {
  if (config.Name == "zookeeper") return zookeeper::NewZkManager(config.Params, std::move(logger));
  return nullptr;
}

}  // namespace pelkin::storage
