#pragma once
// ConfigChangedCallback: the receiver of the configuration watches. The storage manager calls it
// on its watch tasks; it turns events into calls of the subscriber's ConfigChangedHandler:
//   "CONFIG" on a file      a new version (OnConfigFileChanged), reported to the companion
//                           (load status) and written to the cache; the watch is re-armed
//   "CONFIG" on C/gray      a move between gray groups: the consumer node moves and every
//                           subscribed file is delivered from the new place (OnError for a file
//                           missing there)
//   "CONFIG_DIR" on C       files added to (OnConfigFilesAdded) and removed from
//                           (OnConfigFilesRemoved) the directory, additions first
// An event of a file is taken only when its path is the file's place for the own gray group
// (C/gray/<own group>/<name>, or C/<name> in no group) and the name is still subscribed; else the
// chain ends. The callback holds its manager part weakly: once that is gone, events are dropped.
#include <memory>
#include <string>
#include <vector>

#include "pelkin/config_pelkin.h"
#include "pelkin/storage/common/changed_callback.h"

namespace pelkin {

inline constexpr char kEventConfig[] = "CONFIG";
inline constexpr char kEventConfigDir[] = "CONFIG_DIR";

class ConfigChangedCallback final : public storage::common::ChangedCallback,
                                    public std::enable_shared_from_this<ConfigChangedCallback> {
 public:
  // name: the file name, the own address (gray node) or the prefix (directory).
  ConfigChangedCallback(std::string name, std::string event_type, ConfigHandler uh,
                        std::shared_ptr<const common::BootConfig> boot,
                        std::weak_ptr<storage::StorageManager> sm, std::string root,
                        std::weak_ptr<ConfigPelkin> pelkin);

  void ChildDeleteCallBack(const std::string&) override {}
  void ChildrenChangedCallback(const std::string& path, const std::string& node,
                               const std::vector<std::string>& children) override;
  void DataChangedCallback(const std::string& path, const std::string& node,
                           const std::string& value) override;
  void Process(const std::string& path, const std::string& node) override;

  // A new value of the file name at path: handler, feedback, cache write.
  void OnConfigFileChanged(const std::string& name, const std::string& value,
                           const std::string& path);
  void OnGrayConfigChanged(const std::string& name, const std::string& value);
  void OnConfigDirChanged(const std::string& prefix, const std::vector<std::string>& children,
                          const std::string& path);

  const std::string& name() const { return name_; }
  const ConfigHandler& handler() const { return uh_; }

 private:
  // Delivers every subscription from base + "/" + name; stops at the first read error.
  void Redeliver(ConfigPelkin& p, storage::StorageManager& sm, const std::string& base,
                 const std::vector<ConfigPelkin::Subscription>& subs, bool to_gray);

  const std::string name_;
  const std::string eventType_;
  const ConfigHandler uh_;
  const std::shared_ptr<const common::BootConfig> bootCfg_;
  const std::weak_ptr<storage::StorageManager> sm_;
  const std::string root_;
  const std::weak_ptr<ConfigPelkin> configPelkin_;
};

}  // namespace pelkin
