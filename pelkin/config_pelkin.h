#pragma once
// ConfigPelkin: the configuration half of a discovery manager. A process reads configuration
// files by name once (UseConfig) or with a subscription (UseAndSubscribeConfig, or every file
// whose name starts with a prefix: UseAndSubscribeWithPrefix) that keeps the handler informed of
// later pushes, which are reported back to the companion (load status) and written to the cache.
//
//   auto files = m->configPelkin().UseAndSubscribeConfig({"svc.toml"}, handler);
//   // (*files)["svc.toml"]: the file as read; later versions go to handler->OnConfigFileChanged
//
// Tree (C the configuration root): C/<name> holds a file; a process whose address is listed in
// the gray node C/gray belongs to that gray group g and reads C/gray/<g>/<name> instead. A
// subscription registers the ephemeral consumer node C/consumer/normal/<addr> (or
// C/consumer/gray/<g>/<addr>) and arms a one-shot watch per name, re-armed after each event.
//
// Every file read is written to the cache directory; the cache answers for a subscribed name in
// UseConfig and stands in when ZooKeeper cannot give a file. Without storage, subscriptions are
// served from the cache (BootConfig.CacheConfig) and remembered; the storage swap subscribes them
// again, each with the handler that subscribed it.
//
// Threads: every operation may run on any thread. locker() serialises the operations and guards
// the (root, storage) pair and the subscription list. Handlers are called on the storage
// manager's watch tasks (or the swap task) and never under a lock of this object, so a handler
// may call these operations; a handler that throws counts as refusing the file. Feedback posts
// and cache writes of pushes run on two worker threads of this object, in push order, each with
// a bounded queue (a burst beyond it is dropped and logged, counted); the destructor stops them
// (a post in flight is bounded by the HTTP client's limits).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/repeat_limit.h"
#include "base/status.h"
#include "pelkin/job_queue.h"
#include "pelkin/common/common.h"
#include "pelkin/log/log.h"
#include "pelkin/storage/storage.h"
#include "pelkin/utils/httputil.h"

namespace pelkin {

// File name to file; an entry without a file: neither ZooKeeper nor the cache could give it.
using ConfigMap = std::map<std::string, std::optional<common::Config>>;
using ConfigHandler = std::shared_ptr<common::ConfigChangedHandler>;
// Server address to gray group id.
using GrayMap = std::map<std::string, std::string>;

class ConfigChangedCallback;

class ConfigPelkin : public std::enable_shared_from_this<ConfigPelkin> {
 public:
  // One subscribed name with the handler of the call that subscribed it.
  struct Subscription {
    std::string name;
    ConfigHandler handler;
  };

  // root and storage are empty and null while no storage is connected.
  ConfigPelkin(std::shared_ptr<const common::BootConfig> config, std::shared_ptr<log::Logger> log,
               std::shared_ptr<utils::httputil::Client> client, std::string root,
               std::shared_ptr<storage::StorageManager> storage);
  ConfigPelkin(const ConfigPelkin&) = delete;
  ConfigPelkin& operator=(const ConfigPelkin&) = delete;

  // Empty list: 10100; no storage: 10200; a gray node that cannot be read: that error.
  base::Result<ConfigMap> UseConfig(const std::vector<std::string>& names);
  // Empty list: 10100; a name that is not a file of the centre: 10101 (checked before anything is
  // remembered when possible). Without storage: the cached copies with CacheConfig (the names are
  // remembered for the swap), else an empty map; no error either way.
  base::Result<ConfigMap> UseAndSubscribeConfig(const std::vector<std::string>& names,
                                                ConfigHandler handler);
  // Every file of C whose name starts with prefix; new and removed files of C are reported to
  // the handler (additions first). C missing or without value: 10101; no children: 10103.
  base::Result<ConfigMap> UseAndSubscribeWithPrefix(const std::string& prefix,
                                                    ConfigHandler handler);
  // Removes every occurrence; when nothing is left subscribed the consumer node goes (and is not
  // re-created after a new session). Empty name or list: 10100.
  base::Status UnSubscribeConfig(const std::string& name);
  base::Status BatchUnSubscribeConfig(const std::vector<std::string>& names);

  std::mutex& locker() { return locker_; }
  // The storage swap: the new pair, under locker().
  void SetStorage(std::string root, std::shared_ptr<storage::StorageManager> storage);
  std::vector<std::string> FileSubscribe();  // subscribed names, in order (repeats kept)
  // After the swap: forgets the gray data and the files read, subscribes every remembered name
  // again with its own handler and delivers each file read to that handler.
  void ReGetConfigInfo();

  // The own gray group; nullopt when in none.
  std::optional<std::string> OwnGrayGroup();
  // Reads the gray node (path, "/gray" appended unless already there) and merges its servers into
  // the gray map; with cb the read arms a one-shot watch. A missing node is made empty (no error).
  // Call with locker() held and storage present.
  base::Status GetGrayConfigData(const std::string& path,
                                 std::shared_ptr<ConfigChangedCallback> cb);

 private:
  friend class ConfigChangedCallback;

  std::shared_ptr<ConfigChangedCallback> NewCallback(const std::string& name,
                                                     const std::string& event_type,
                                                     ConfigHandler handler);
  // Under locker_.
  std::string BasePath(const std::optional<std::string>& group) const;
  std::string ConsumerPath(const std::optional<std::string>& group) const;
  bool checkFileExist(const std::string& base, const std::vector<std::string>& names);
  bool checkDirExist(const std::string& base);
  void removeConfigConsumer();
  void onUseConfigErrorWithCache(ConfigMap& m, const std::string& name, const base::Status& err);
  // Reads the file `name` at `path` with a watch on it into m, the used files and the cache; a
  // file that cannot be read or decoded comes from the cache instead. False: no such node.
  bool ReadWatched(ConfigMap& m, const std::string& path, const std::string& name,
                   const ConfigHandler& handler);
  std::optional<common::Config> getCachedConfig(const std::string& name);
  bool IsSubscribed(const std::string& name);
  // Keeps the subscriptions whose names are in latest; gives the others' names.
  std::vector<std::string> getRemoveConfigList(const std::vector<std::string>& latest);
  // Records the own group of new gray data; false when it did not change.
  bool SwapOwnGroup(const std::optional<std::string>& curr, std::optional<std::string>& prev);
  void UseCache(const common::Config& c);  // the cache write of a delivered file, queued
  void PushFeedback(common::ConfigFeedback f);

  const std::shared_ptr<const common::BootConfig> config_;
  const std::shared_ptr<log::Logger> log_;
  const std::shared_ptr<utils::httputil::Client> client_;

  std::mutex locker_;
  std::string rootPath_;                                 // guarded by locker_
  std::shared_ptr<storage::StorageManager> storageMgr_;  // guarded by locker_
  ConfigHandler handler_;                                // guarded by locker_; the latest one
  std::vector<Subscription> fileSubscribe_;              // guarded by locker_

  std::mutex maps_mu_;
  std::map<std::string, common::Config> usedConfig_;  // guarded by maps_mu_
  GrayMap grayConfig_;                                // guarded by maps_mu_

  base::RepeatLimit dropped_lines_;  // "... dropped" lines of a full queue
  JobQueue feedback_;                // feedback posts
  JobQueue cache_;                   // cache writes of pushed files
};

// The gray node's value decoded: server address to group id; nullopt when the value or its JSON
// array cannot be decoded. Entries that are not objects, or whose "group_id" is not a string or
// whose "server_list" does not begin with a string, are skipped.
std::optional<GrayMap> ParseGrayConfigData(const std::string& value, log::Logger& log);

// The latest names that are not subscribed, in the order of latest.
std::vector<std::string> getAddConfigList(const std::vector<std::string>& subscribed,
                                          const std::vector<std::string>& latest);

// Posts the feedback of a delivered file to companionUrl + "/pelkin/push_config_feedback".
base::Status pushConfigFeedback(const utils::httputil::Client& client,
                                const std::string& companionUrl,
                                const common::ConfigFeedback& feedback, log::Logger& log);

}  // namespace pelkin
