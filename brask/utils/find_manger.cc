/*
 * Connects the framework to the discovery client in both directions. Calls go out through a thin
 * wrapper that picks the service or the configuration side of one shared manager. Pushes, errors
 * and log entries come back through two private adapters, one holding the logger strongly, the
 * other holding its Configure weakly. The centre set-up depends on its order: create the
 * Configure, subscribe, give the returned files to the reader, then load. It needs a wrapper
 * already present in the option's fm; NewPelkin returns one but does not store it there.
 */
#include "brask/utils/find_manger.h"

#include "brask/utils/logger.h"
#include "pelkin/pelkin.h"

namespace brask::utils {
namespace {

class PelkinLogger final : public pelkin::log::Logger {
 public:
  explicit PelkinLogger(std::shared_ptr<utils::Logger> log) : log_(std::move(log)) {}
  void Write(pelkin::log::Level level, const base::SourceLocation& at, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    // The values are merged into the text here, so the framework logger receives one finished
    // message. The named local also keeps that text alive until the log call below has returned.
    const std::string text = base::SprintfArgs(format, args, n);
    // A message without values is written as it stands (no second formatting).
    const LogMsg msg(text, at.file_name(), at.line());
    switch (level) {
      case pelkin::log::Level::kDebug:
        log_->Debugf(msg);
        break;
      case pelkin::log::Level::kError:
        log_->Errorf(msg);
        break;
      case pelkin::log::Level::kWarn:
        log_->Warnf(msg);
        break;
      // Print entries have no level of their own in the framework logger and share info. There is
      // no default branch, so a value outside the listed levels writes nothing.
      case pelkin::log::Level::kInfo:
      case pelkin::log::Level::kPrint:
        log_->Infof(msg);
        break;
    }
  }

 private:
  const std::shared_ptr<utils::Logger> log_;
};

// Hands the discovery client's calls to a centre-mode Configure. It holds the object weakly (the
// discovery client keeps its handlers for good): a push for an object gone is refused.
class CentreHandler final : public pelkin::common::ConfigChangedHandler {
 public:
  explicit CentreHandler(std::weak_ptr<Configure> c) : c_(std::move(c)) {}
  bool OnConfigFileChanged(const pelkin::common::Config& config) override {
    // The strong reference from lock() keeps the Configure alive until the call returns, even if
    // its last other owner lets go meanwhile.
    auto c = c_.lock();
    return c && c->OnConfigFileChanged(config.File);
  }
  bool OnConfigFilesAdded(const std::map<std::string, pelkin::common::Config>&) override {
    auto c = c_.lock();
    // With the Configure gone this answers true, whereas a change of a file answers false. The
    // pushed map itself is not passed on.
    return !c || c->OnConfigFilesAdded();
  }
  bool OnConfigFilesRemoved(const std::vector<std::string>&) override {
    auto c = c_.lock();
    return !c || c->OnConfigFilesRemoved();
  }
  void OnError(const pelkin::common::ConfigErrInfo& info) override {
    if (auto c = c_.lock()) c->OnError(info.FileName, info.ErrCode, info.ErrMsg);
  }

 private:
  const std::weak_ptr<Configure> c_;
};

}  // namespace

FindManger::FindManger(std::shared_ptr<pelkin::PelkinManager> m) : fm(std::move(m)) {}

base::Status FindManger::RegisterSrv(const std::string& version) {
  return fm->servicePelkin().RegisterService(version);
}
base::Status FindManger::RegisterSrvWithAddr(const std::string& addr, const std::string& version) {
  return fm->servicePelkin().RegisterServiceWithAddr(addr, version);
}
base::Status FindManger::UnRegisterSrv(const std::string& version) {
  return fm->servicePelkin().UnRegisterService(version);
}
base::Status FindManger::UnRegisterSrvWithAddr(const std::string& version,
                                               const std::string& addr) {
  // The argument order is the reverse of RegisterServiceWithAddr. Both are strings, so a swap
  // would compile without complaint.
  return fm->servicePelkin().UnRegisterServiceWithAddr(version, addr);
}

base::Result<pelkin::ConfigMap> FindManger::UseCfg(const std::string& name) {
  return fm->configPelkin().UseConfig({name});
}
base::Result<pelkin::ConfigMap> FindManger::UseCfgAndSub(const std::string& name,
                                                         pelkin::ConfigHandler handler) {
  return fm->configPelkin().UseAndSubscribeConfig({name}, std::move(handler));
}

base::Result<pelkin::ServiceMap> FindManger::UseSrvAndSub(const std::string& version,
                                                          const std::string& name,
                                                          pelkin::ServiceHandler handler) {
  // The parameters arrive as version, then name, but the item is built as name, then version, the
  // same order as in the key that UnSubSrv takes.
  return fm->servicePelkin().UseAndSubscribeService({{name, version}}, std::move(handler));
}
base::Status FindManger::UnSubSrv(const std::string& key) {
  return fm->servicePelkin().UnSubscribeService(key);
}
base::Result<pelkin::QueryResult> FindManger::QueryService(const std::string& project,
                                                           const std::string& group) {
  return fm->servicePelkin().QueryService(project, group);
}
base::Result<pelkin::QueryResult> FindManger::QueryServiceWatch(const std::string& project,
                                                                const std::string& group,
                                                                pelkin::ServiceHandler handler) {
  return fm->servicePelkin().QueryServiceWatch(project, group, std::move(handler));
}

base::Result<std::string> centerReader::Read(const std::string& name) {
  auto it = f_.find(name);
  // The second test covers an entry whose file pointer is null, which would otherwise be
  // dereferenced below.
  if (it == f_.end() || !it->second) return ECFGNOTFOUND();
  // Serves the files from the first subscription answer. Later pushes do not pass through this
  // reader: CentreHandler gives their text straight to the Configure.
  return it->second->File;
}

base::Result<std::shared_ptr<Configure>> NewCentreWithPelkin(std::shared_ptr<CfgOption> opt) {
  if (!opt || !opt->fm) return ECFGINVALREADER();
  std::shared_ptr<FindManger> fm = opt->fm;
  // The object exists before the subscription so that a push arriving at once finds it; the
  // reader gets the files before Load reads through it.
  auto reader = std::make_shared<centerReader>(fm);
  auto c = Configure::Create(opt, reader);
  auto files = fm->UseCfgAndSub(opt->name, std::make_shared<CentreHandler>(c));
  // Leaving here or after a failed Load drops this function's reference to the Configure. The
  // handler's weak pointer does not keep it alive.
  if (!files.ok()) return files.status();
  // The Configure was created with this same reader object, so the files set here are what Load
  // finds.
  reader->SetFiles(std::move(*files));
  if (base::Status st = c->Load(); !st.ok()) return st;
  return c;
}

std::shared_ptr<pelkin::log::Logger> NewPelkinLogger(std::shared_ptr<Logger> log) {
  // Keeps the adapter's logger pointer non-null, which Write relies on because it does not check.
  if (!log) return nullptr;
  return std::make_shared<PelkinLogger>(std::move(log));
}

base::Result<std::shared_ptr<FindManger>> NewPelkin(CfgOption& opt) {
  // Only an exact zero counts as unset; any other value, even a negative one, is kept. The tick is
  // just defaulted here, while the session time-out also goes into the boot settings as
  // ExpireTimeout.
  if (opt.tick.count() == 0) opt.tick = std::chrono::seconds(50);
  if (opt.stmout.count() == 0) opt.stmout = std::chrono::seconds(5);
  pelkin::common::BootConfig bc;
  bc.CompanionUrl = opt.url;
  bc.CachePath = opt.cache_path;
  bc.CacheConfig = opt.cache_config;
  bc.CacheService = opt.cache_service;
  bc.ExpireTimeout = opt.stmout;
  // The fields are filled by position, so this order has to match the declaration of
  // ServiceMeteData.
  bc.MeteData = std::make_shared<pelkin::common::ServiceMeteData>(
      pelkin::common::ServiceMeteData{opt.prj, opt.group, opt.srv, opt.ver, ""});
  auto m = pelkin::NewPelkinWithLogger(std::move(bc), NewPelkinLogger(opt.log));
  if (!m.ok()) return m.status();
  return std::make_shared<FindManger>(std::move(*m));
}

void DestroyPelkin(FindManger& fm) { pelkin::DestroyPelkin(fm.manager()); }

}  // namespace brask::utils
