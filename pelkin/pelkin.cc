/*
 * Builds a manager from the start-up record and keeps trying for a storage when the first attempt
 * fails. Start and retry share initStorageMgr, which asks the companion and opens the storage as
 * one step. After a good start both parts are constructed with the storage; after a failed one
 * they are constructed without it, and the retry task later installs it under mu_ and passes it on
 * to them. Shutdown sets destroyed_ under the same lock, so a connection that comes up late is
 * closed instead of installed.
 */
#include "pelkin/pelkin.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pelkin/companion/companion.h"
#include "pelkin/errors/errors.h"
#include "pelkin/utils/fileutil.h"
#include "pelkin/utils/netutil.h"

namespace pelkin {
namespace {

constexpr std::chrono::nanoseconds kDefaultExpire = std::chrono::seconds(3);

// A given path is returned as it stands, relative or not. A working directory that does not fit
// the 4096 bytes makes getcwd fail, and its errno becomes the status code.
base::Result<std::string> checkCachePath(const std::string& path) {
  if (!path.empty()) return path;
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size()))
    return base::Status(std::string("getwd: ") + std::strerror(errno), errno);
  // c_str() cuts the buffer at the terminator; appending to buf itself would put the suffix behind
  // the zero padding.
  return std::string(buf.c_str()) + "/pelkincache";
}

base::Status createCacheDir(const std::string& path) {
  auto exists = utils::fileutil::ExistPath(path);
  if (!exists.ok()) return exists.status();
  if (*exists) return base::OkStatus();
  std::error_code ec;
  // The error_code overload makes a failure come back as a status instead of an exception.
  std::filesystem::create_directories(path, ec);
  if (ec) return base::Status("mkdir " + path + ": " + ec.message(), ec.value());
  return base::OkStatus();
}

}  // namespace

// PelkinManager

PelkinManager::PelkinManager(std::shared_ptr<const common::BootConfig> config,
                             std::shared_ptr<log::Logger> log, ManagerOptions options)
    : config_(std::move(config)), log_(std::move(log)), options_(std::move(options)) {}

// The retry task works through a raw pointer to this object, so it must have ended before the
// members go.
PelkinManager::~PelkinManager() { tasks_.StopAndJoin(); }

std::shared_ptr<storage::StorageManager> PelkinManager::storageMgr() {
  std::lock_guard lk(mu_);
  return storageMgr_;
}

storage::StorageConfig getStorageConfig(const common::BootConfig& bc,
                                        const common::StorageInfo& info) {
  // Applied here as well as at start, because this function can be called with a record that was
  // never completed.
  const auto expire = bc.ExpireTimeout.count() > 0 ? bc.ExpireTimeout : kDefaultExpire;
  std::string servers;
  for (const auto& a : info.Addr) servers += (servers.empty() ? "" : ",") + a;
  storage::StorageConfig sc;
  sc.Name = "zookeeper";
  sc.Params = {{"servers", servers},
               {"session_timeout", std::to_string(expire.count() / 1000000)},
               {"zk_node_path", info.ZkNodePath}};
  sc.ConfigRootPath = info.ConfigRootPath;
  sc.ServiceRootPath = info.ServiceRootPath;
  return sc;
}

// Writes no member, so the starting thread and the retry task can both call it without mu_; the
// caller decides where the result goes. Each call makes a new storage manager.
base::Result<PelkinManager::Connected> PelkinManager::initStorageMgr() {
  const std::string url = companion::StorageInfoURL(config_->CompanionUrl, *config_->MeteData);
  auto info = companion::GetStorageInfo(*options_.client, url);
  if (!info.ok()) {
    log_->Errorf("get storage config err : %v", info.status());
    return info.status();
  }
  storage::StorageConfig sc = getStorageConfig(*config_, *info);
  log_->Debugf("storage info ： %v ", sc.Params);
  auto mgr = storage::NewManager(sc, log_);
  if (base::Status st = mgr->Init(); !st.ok()) {
    log_->Errorf(" storage init err %v", st);
    return st;
  }
  return Connected{std::move(*info), std::move(mgr)};
}

void PelkinManager::watchStorageInfo(std::stop_token stop) {
  try {
    base::Clock& clock = options_.clock ? *options_.clock : base::Clock::Real();
    base::Ticker ticker(clock, options_.retry_period);
    storage::TempPaths temp;
    if (auto old = storageMgr()) temp = old->GetTempPaths();
    base::Result<Connected> next = base::Status("not yet");
    for (;;) {
      // Waiting comes first because the start has just failed; a stop ends the task here without
      // another attempt.
      if (!ticker.Wait(stop)) return;
      next = initStorageMgr();
      if (next.ok()) break;
      log_->Infof("init zk err %v ", next.status());
    }
    std::shared_ptr<storage::StorageManager> old;
    {
      std::lock_guard lk(mu_);
      // DestroyPelkin sets the flag and reads storageMgr_ under this same lock. Either the flag is
      // seen here and the new storage is closed, or DestroyPelkin finds the installed one and
      // closes it. The stop check covers the destructor, which does not set the flag.
      if (destroyed_ || stop.stop_requested()) {
        (void)next->storage->Destroy();  // the manager was shut down meanwhile
        return;
      }
      old = std::exchange(storageMgr_, next->storage);
    }
    if (old) (void)old->Destroy();
    ConfigPelkin_->SetStorage(next->info.ConfigRootPath, next->storage);
    ServicePelkin_->SetStorage(next->info.ServiceRootPath, next->storage);
    next->storage->SetTempPaths(temp);
    next->storage->RecoverTempPaths();
    // Queries are repeated only now because they need the storage handed over above.
    if (ServicePelkin_->HasSubscriptions()) {
      log_->Debugf("retry query service info，%v", "subscribed services");
      ServicePelkin_->ReGetServiceInfo();
    }
    if (auto files = ConfigPelkin_->FileSubscribe(); !files.empty()) {
      log_->Debugf("retry query config info，%v", files);
      ConfigPelkin_->ReGetConfigInfo();
    }
  } catch (const std::exception& e) {
    // The try encloses the whole loop, so an exception ends the task, not just one attempt.
    log_->Debugf("recover  %v", std::string(e.what()));
  } catch (...) {
    log_->Debugf("recover  %v", "unknown error");
  }
}

base::Result<std::shared_ptr<PelkinManager>> NewPelkinWithLogger(
    common::BootConfig bc, std::shared_ptr<log::Logger> logger, ManagerOptions options) {
  if (!logger) logger = log::NewDefaultLogger();
  logger->Infof("pelkin version : %s", kVersion);
  if (bc.CompanionUrl.empty()) return errors::NewPelkinError(errors::MissCompanionUrl).ToStatus();
  if (!bc.MeteData || !bc.MeteData->Check())
    return errors::NewPelkinError(errors::InvalidParam).ToStatus();
  if (bc.MeteData->Address.empty()) {
    auto addr = utils::netutil::GetLocalIP(bc.CompanionUrl);
    if (!addr.ok()) {
      logger->Errorf("%s", addr.status());
      return addr.status();
    }
    bc.MeteData->Address = *addr;
  }
  auto cache = checkCachePath(bc.CachePath);
  if (!cache.ok()) return cache.status();
  if (base::Status st = createCacheDir(*cache); !st.ok()) return st;
  bc.CachePath = *cache;
  if (bc.ExpireTimeout.count() <= 0) bc.ExpireTimeout = kDefaultExpire;
  if (!options.client) options.client = utils::httputil::PackageClient();

  // The record becomes const here and is shared with both parts, so its defaults must be filled in
  // before.
  auto config = std::make_shared<const common::BootConfig>(std::move(bc));
  std::shared_ptr<PelkinManager> m(new PelkinManager(config, logger, options));
  auto connected = m->initStorageMgr();
  if (!connected.ok()) {
    logger->Infof("init zk err retry");
    m->ConfigPelkin_ = std::make_shared<ConfigPelkin>(config, logger, options.client, "", nullptr);
    m->ServicePelkin_ =
        std::make_shared<ServicePelkin>(config, logger, options.client, "", nullptr);
    // Spawned after both parts exist, since the task dereferences them without a check. A shared
    // pointer in the capture would let the task keep its own manager alive.
    m->tasks_.Spawn([raw = m.get()](std::stop_token st) { raw->watchStorageInfo(st); });
    return m;
  }
  m->storageMgr_ = connected->storage;
  m->ConfigPelkin_ = std::make_shared<ConfigPelkin>(
      config, logger, options.client, connected->info.ConfigRootPath, connected->storage);
  m->ServicePelkin_ = std::make_shared<ServicePelkin>(
      config, logger, options.client, connected->info.ServiceRootPath, connected->storage);
  return m;
}

void DestroyPelkin(PelkinManager& manager) {
  std::shared_ptr<storage::StorageManager> storage;
  {
    std::lock_guard lk(manager.mu_);
    manager.destroyed_ = true;
    storage = manager.storageMgr_;
  }
  // Only asks the task to stop; the wait for it is left to the destructor.
  manager.tasks_.RequestStop();
  if (storage) (void)storage->Destroy();
}

}  // namespace pelkin
