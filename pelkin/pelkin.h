#pragma once
// The discovery manager: the entry point of the discovery client.
//
//   auto meta = std::make_shared<pelkin::common::ServiceMeteData>();
//   meta->Project = "p"; meta->Group = "g"; meta->Service = "svc";
//   auto m = pelkin::NewPelkinWithLogger({.CompanionUrl = url, .MeteData = meta}, logger);
//   if (m.ok()) (*m)->servicePelkin().RegisterServiceWithAddr("10.0.0.5:8080", "1.0.0");
//
// NewPelkinWithLogger checks the start-up record, finds the own address (written into the
// caller's MeteData), makes the cache directory, asks the companion where the ensemble and the
// tree roots are and connects the storage. When the companion or the ensemble cannot be reached
// the manager is returned all the same ("Waiting": the parts answer for missing storage) and a
// task retries every second; its first success installs the storage once and for all, re-creates
// the remembered ephemeral nodes and has both parts read their subscriptions again.
//
// Every manager logs through the logger it was made with (a default file logger when none is
// given); making another manager leaves earlier ones and their loggers alone.
// Thread-safety: every operation may run on any thread. The manager owns its retry task; its
// destructor stops it and waits for it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "base/task.h"
#include "pelkin/common/common.h"
#include "pelkin/config_pelkin.h"
#include "pelkin/log/log.h"
#include "pelkin/service_pelkin.h"
#include "pelkin/storage/storage.h"
#include "pelkin/utils/httputil.h"

namespace pelkin {

inline constexpr char kVersion[] = "2.0.18";

// Test seams; the defaults are the production values.
struct ManagerOptions {
  std::chrono::nanoseconds retry_period = std::chrono::seconds(1);  // storage retry period
  std::shared_ptr<utils::httputil::Client> client;                  // null: the package client
  base::Clock* clock = nullptr;  // null: the real clock; outlives the manager
};

class PelkinManager {
 public:
  ~PelkinManager();
  PelkinManager(const PelkinManager&) = delete;
  PelkinManager& operator=(const PelkinManager&) = delete;

  // The start-up record as completed (CachePath resolved, ExpireTimeout defaulted).
  const common::BootConfig& config() const { return *config_; }
  ConfigPelkin& configPelkin() { return *ConfigPelkin_; }
  ServicePelkin& servicePelkin() { return *ServicePelkin_; }
  // The storage in place; null while Waiting and after DestroyPelkin.
  std::shared_ptr<storage::StorageManager> storageMgr();
  log::Logger& logger() { return *log_; }

 private:
  friend base::Result<std::shared_ptr<PelkinManager>> NewPelkinWithLogger(
      common::BootConfig, std::shared_ptr<log::Logger>, ManagerOptions);
  friend void DestroyPelkin(PelkinManager&);
  struct Connected {
    common::StorageInfo info;
    std::shared_ptr<storage::StorageManager> storage;
  };

  PelkinManager(std::shared_ptr<const common::BootConfig> config, std::shared_ptr<log::Logger> log,
                ManagerOptions options);
  base::Result<Connected> initStorageMgr();
  void watchStorageInfo(std::stop_token stop);

  const std::shared_ptr<const common::BootConfig> config_;
  const std::shared_ptr<log::Logger> log_;
  const ManagerOptions options_;  // client always set
  std::mutex mu_;
  std::shared_ptr<storage::StorageManager> storageMgr_;  // guarded by mu_
  bool destroyed_ = false;                               // guarded by mu_
  std::shared_ptr<ConfigPelkin> ConfigPelkin_;           // shared: watch callbacks hold it weakly
  std::shared_ptr<ServicePelkin> ServicePelkin_;         // shared: watch callbacks hold it weakly
  base::TaskGroup tasks_;  // the retry task; declared last, stopped first
};

// The storage parameters for the companion's answer: "servers" (addresses joined with ","),
// "session_timeout" (whole milliseconds of ExpireTimeout, 3000 when not positive) and
// "zk_node_path".
storage::StorageConfig getStorageConfig(const common::BootConfig& bc,
                                        const common::StorageInfo& info);

// No URL: 10001; no project or group: 10000; own address not found, working directory unreadable
// or cache directory not creatable: that error. Otherwise a manager, connected or Waiting.
base::Result<std::shared_ptr<PelkinManager>> NewPelkinWithLogger(
    common::BootConfig bc, std::shared_ptr<log::Logger> logger, ManagerOptions options = {});

// Ends the use of the storage (closes the ZooKeeper connection) and stops the retry task.
void DestroyPelkin(PelkinManager& manager);

}  // namespace pelkin
