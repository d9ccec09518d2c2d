/*
 * Reads configuration files from the storage manager, with the local cache as fallback, and keeps
 * the list of subscriptions and the gray group of the own address. Subscribing to named files
 * reads the gray data first, because the group decides the directory; the files are then read with
 * a watch, decoded, remembered and cached, and later versions arrive through
 * ConfigChangedCallback. locker_ guards the storage pointer, root and subscriptions, while
 * maps_mu_ guards grayConfig_ and usedConfig_. Where both are held, locker_ is taken first, and
 * new code must keep that order to avoid a deadlock.
 */
#include "pelkin/config_pelkin.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pelkin/cache.h"
#include "pelkin/companion/companion.h"
#include "pelkin/config_callback.h"
#include "pelkin/errors/errors.h"

namespace pelkin {
namespace {

constexpr char kNoNode[] = "zk: node does not exist";

// Tells a missing node, which callers handle as a case of its own, from a failed read.
bool IsNoNode(const base::Status& st) { return st.text() == kNoNode; }

}  // namespace

// Free helpers

std::optional<GrayMap> ParseGrayConfigData(const std::string& value, log::Logger& log) {
  // Returns nullopt for data that can't be read as an array, so callers can keep what they know;
  // an empty map is a valid answer meaning that no address is in a group. Entries of the wrong
  // shape are skipped without rejecting the rest.
  auto d = common::DecodeValue(value);
  if (!d.ok()) {
    log.Infof("  [getGrayData] DecodeValue 出错 %s", d.status());
    return std::nullopt;
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value that the
  // next line tests.
  nlohmann::json j = nlohmann::json::parse(d->payload, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    log.Infof("  [getGrayData] 使用json反序列化数据 %s %s %s", d->payload, " 出错 ",
              j.is_discarded() ? std::string("invalid JSON") : std::string("not an array"));
    return std::nullopt;
  }
  GrayMap out;
  for (const auto& entry : j) {
    if (!entry.is_object()) continue;
    auto id = entry.find("group_id");
    auto list = entry.find("server_list");
    if (id == entry.end() || !id->is_string()) continue;
    if (list == entry.end() || !list->is_array() || list->empty() || !(*list)[0].is_string())
      continue;
    const std::string group = id->get<std::string>();
    // The first element of server_list holds the addresses as one comma-separated string; further
    // elements are not read.
    const std::string servers = (*list)[0].get<std::string>();
    std::size_t start = 0;
    // For "a,b" and group g1 the first round finds the comma at 1 and stores a, the second starts
    // at 2, finds none, stores b and stops. Spaces are not trimmed, and an address listed in two
    // groups ends up in the later one.
    for (;;) {
      const std::size_t comma = servers.find(',', start);
      out[servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start)] =
          group;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::vector<std::string> getAddConfigList(const std::vector<std::string>& subscribed,
                                          const std::vector<std::string>& latest) {
  // Keeps the order of latest: subscribed {a} and latest {c, a, b} give {c, b}.
  std::vector<std::string> out;
  for (const auto& n : latest)
    if (std::find(subscribed.begin(), subscribed.end(), n) == subscribed.end()) out.push_back(n);
  return out;
}

base::Status pushConfigFeedback(const utils::httputil::Client& client,
                                const std::string& companionUrl,
                                const common::ConfigFeedback& feedback, log::Logger& log) {
  return companion::FeedbackForConfig(client, companionUrl + "/pelkin/push_config_feedback",
                                      feedback, log);
}

// ConfigPelkin

ConfigPelkin::ConfigPelkin(std::shared_ptr<const common::BootConfig> config,
                           std::shared_ptr<log::Logger> log,
                           std::shared_ptr<utils::httputil::Client> client, std::string root,
                           std::shared_ptr<storage::StorageManager> storage)
    : config_(std::move(config)),
      log_(std::move(log)),
      client_(std::move(client)),
      rootPath_(std::move(root)),
      storageMgr_(std::move(storage)) {}

void ConfigPelkin::SetStorage(std::string root, std::shared_ptr<storage::StorageManager> storage) {
  // Root and manager change together under the lock, so a subscribe never pairs a new root with
  // the old manager. Callbacks made earlier keep their old root and manager; ReGetConfigInfo makes
  // the subscriptions again on the new one.
  std::lock_guard lk(locker_);
  rootPath_ = std::move(root);
  storageMgr_ = std::move(storage);
}

std::vector<std::string> ConfigPelkin::FileSubscribe() {
  std::lock_guard lk(locker_);
  // A snapshot that may be outdated once the lock is released. A name subscribed twice appears
  // twice.
  std::vector<std::string> out;
  for (const auto& s : fileSubscribe_) out.push_back(s.name);
  return out;
}

bool ConfigPelkin::IsSubscribed(const std::string& name) {
  std::lock_guard lk(locker_);
  return std::any_of(fileSubscribe_.begin(), fileSubscribe_.end(),
                     [&](const Subscription& s) { return s.name == name; });
}

std::optional<std::string> ConfigPelkin::OwnGrayGroup() {
  // Takes maps_mu_ itself, so a caller must not hold it; holding locker_ is fine. An empty group
  // id counts as being in no group.
  std::lock_guard lk(maps_mu_);
  auto it = grayConfig_.find(config_->MeteData->Address);
  if (it == grayConfig_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool ConfigPelkin::SwapOwnGroup(const std::optional<std::string>& curr,
                                std::optional<std::string>& prev) {
  // Comparing and storing under one lock lets a single caller act on a change. If two watches
  // report a move into g1, the first gets prev empty and true, the second gets prev g1 and false.
  std::lock_guard lk(maps_mu_);
  const std::string& addr = config_->MeteData->Address;
  auto it = grayConfig_.find(addr);
  prev = it == grayConfig_.end() || it->second.empty() ? std::nullopt
                                                       : std::optional<std::string>(it->second);
  // Leaving a group erases the entry, so other addresses in the map are untouched.
  if (curr)
    grayConfig_[addr] = *curr;
  else
    grayConfig_.erase(addr);
  return prev != curr;
}

std::string ConfigPelkin::BasePath(const std::optional<std::string>& group) const {
  // Reads rootPath_ without locking, as ConsumerPath does, so callers hold locker_. For root C,
  // group g1 gives C/gray/g1 and no group gives C.
  return group ? rootPath_ + "/gray/" + *group : rootPath_;
}

std::string ConfigPelkin::ConsumerPath(const std::optional<std::string>& group) const {
  const std::string& addr = config_->MeteData->Address;
  return group ? rootPath_ + "/consumer/gray/" + *group + "/" + addr
               : rootPath_ + "/consumer/normal/" + addr;
}

std::shared_ptr<ConfigChangedCallback> ConfigPelkin::NewCallback(const std::string& name,
                                                                 const std::string& event_type,
                                                                 ConfigHandler handler) {
  // The callback holds the manager and this object weakly, so a pending watch keeps neither alive.
  // weak_from_this() needs this object to be owned by a shared_ptr; otherwise the pointer is empty
  // and the callback drops its events.
  return std::make_shared<ConfigChangedCallback>(name, event_type, std::move(handler), config_,
                                                 storageMgr_, rootPath_, weak_from_this());
}

base::Status ConfigPelkin::GetGrayConfigData(const std::string& root,
                                             std::shared_ptr<ConfigChangedCallback> cb) {
  const std::string path = root.ends_with("/gray") ? root : root + "/gray";
  storage::StorageManager& sm = *storageMgr_;
  // With a callback each read also arms the gray watch; without one, as in UseConfig, it is a
  // plain read.
  auto read = [&] { return cb ? sm.GetDataWithWatchV2(path, cb) : sm.GetData(path); };
  auto r = read();
  if (!r.ok()) {
    if (!IsNoNode(r.status())) return r.status();
    // A missing gray node means no groups yet, which is not an error. It is created and read once
    // more so that a given callback has an existing node to watch for the first gray data.
    if (base::Status st = sm.SetPath(path); !st.ok())
      log_->Infof(" [getGrayData] 根据 path: %s %s %s", path, "创建节点出错：", st);
    (void)read();
    return base::OkStatus();
  }
  // Empty and unreadable gray data both give OK and leave grayConfig_ unchanged, so a bad gray
  // value doesn't block the use of the files.
  if (r->empty()) return base::OkStatus();
  auto parsed = ParseGrayConfigData(*r, *log_);
  if (!parsed) return base::OkStatus();
  std::lock_guard lk(maps_mu_);
  for (auto& [addr, group] : *parsed) grayConfig_[addr] = group;
  return base::OkStatus();
}

std::optional<common::Config> ConfigPelkin::getCachedConfig(const std::string& name) {
  // A failed cache read becomes nullopt. Callers store that in their result, so a name can be
  // present in a ConfigMap without having a value.
  auto c = GetConfigFromCache(config_->CachePath, name, log_.get());
  if (!c.ok()) {
    log_->Errorf("GetConfigFromCache: %s", c.status());
    return std::nullopt;
  }
  return std::move(*c);
}

void ConfigPelkin::onUseConfigErrorWithCache(ConfigMap& m, const std::string& name,
                                             const base::Status& err) {
  log_->Errorf("onUseConfigError: %v, name: %v", err, name);
  m[name] = getCachedConfig(name);
}

bool ConfigPelkin::checkFileExist(const std::string& base, const std::vector<std::string>& names) {
  log_->Debugf("basePath %s", base);
  auto children = storageMgr_->GetChildren(base);
  if (!children.ok()) {
    log_->Errorf("query config file err : %v", children.status());
    return false;
  }
  // The gray node and the consumer directory live beside the files of C: they are not files.
  std::erase_if(*children, [](const std::string& c) { return c == "gray" || c == "consumer"; });
  // Compares counts first, after the two directories are taken out: children {a, gray, consumer}
  // against names {a, b} is 1 < 2 and fails without a search. A repeated name counts twice here.
  if (children->size() < names.size()) {
    log_->Infof("current file is %v, subscribe file is %v", *children, names);
    return false;
  }
  for (const auto& n : names) {
    if (std::find(children->begin(), children->end(), n) == children->end()) {
      log_->Infof("current file is %v, subscribe file is %v", *children, n);
      return false;
    }
  }
  return true;
}

bool ConfigPelkin::checkDirExist(const std::string& base) {
  log_->Debugf("basePath %s", base);
  // Only the success of the read matters; the node's value is ignored.
  auto r = storageMgr_->GetData(base);
  if (!r.ok()) {
    log_->Errorf("query config dir err : %v", r.status());
    return false;
  }
  return true;
}

void ConfigPelkin::removeConfigConsumer() {
  // Called with locker_ held once no subscription is left. The group recorded now selects the
  // node, matching the one a gray move last created.
  if (!storageMgr_) return;
  // The storage manager forgets a removed node, so no new session brings it back.
  (void)storageMgr_->Remove(ConsumerPath(OwnGrayGroup()));
}

base::Result<ConfigMap> ConfigPelkin::UseConfig(const std::vector<std::string>& names) {
  if (names.empty()) return errors::NewPelkinError(errors::ConfigMissName).ToStatus();
  std::lock_guard lk(locker_);
  if (!storageMgr_) {
    log_->Infof("zk init err");
    return errors::NewPelkinError(errors::ZkGetInfoError).ToStatus();
  }
  // Must come before BasePath: the group found here decides whether files are read from the root
  // or from the group's directory.
  if (base::Status st = GetGrayConfigData(rootPath_, nullptr); !st.ok()) {
    log_->Infof("query gray info err: %s", st);
    return st;
  }
  const std::string base = BasePath(OwnGrayGroup());
  ConfigMap m;
  for (const auto& name : names) {
    bool used;
    {
      // usedConfig_ is filled where a watch was armed, and events of that watch refresh the cached
      // file. Such a name is therefore served from the cache without asking storage.
      std::lock_guard ml(maps_mu_);
      used = usedConfig_.contains(name);
    }
    if (used) {
      m[name] = getCachedConfig(name);
      continue;
    }
    // Read without a watch, so the name is not entered in usedConfig_: nothing would refresh its
    // cached copy, and the next UseConfig must read storage again.
    auto r = storageMgr_->GetData(base + "/" + name);
    if (!r.ok()) {
      onUseConfigErrorWithCache(m, name, r.status());
      continue;
    }
    auto d = common::DecodeValue(*r);
    if (!d.ok()) {
      onUseConfigErrorWithCache(m, name, d.status());
      continue;
    }
    common::Config c{name, std::move(d->payload), {}};
    if (base::Status st = CacheConfig(config_->CachePath, c, log_.get()); !st.ok())
      log_->Errorf("CacheConfig: %s", st);
    m[name] = std::move(c);
  }
  return m;
}

bool ConfigPelkin::ReadWatched(ConfigMap& m, const std::string& path, const std::string& name,
                               const ConfigHandler& handler) {
  // Returns false only when the node is missing, which callers turn into ConfigFileNotExist. Other
  // read errors and undecodable values fall back to the cache and return true, so one bad file
  // doesn't fail the whole subscription.
  auto r = storageMgr_->GetDataWithWatchV2(path, NewCallback(name, kEventConfig, handler));
  if (!r.ok()) {
    if (IsNoNode(r.status())) return false;
    onUseConfigErrorWithCache(m, name, r.status());
    return true;
  }
  auto d = common::DecodeValue(*r);
  if (!d.ok()) {
    onUseConfigErrorWithCache(m, name, d.status());
    return true;
  }
  common::Config c{name, std::move(d->payload), {}};
  {
    // From here on UseConfig answers this name from the cache, which the write below brings up to
    // date.
    std::lock_guard ml(maps_mu_);
    usedConfig_[name] = c;
  }
  if (base::Status st = CacheConfig(config_->CachePath, c, log_.get()); !st.ok())
    log_->Errorf("CacheConfig: %s", st);
  m[name] = std::move(c);
  return true;
}

base::Result<ConfigMap> ConfigPelkin::UseAndSubscribeConfig(const std::vector<std::string>& names,
                                                            ConfigHandler handler) {
  if (names.empty()) return errors::NewPelkinError(errors::ConfigMissName).ToStatus();
  // Held until the method returns, so an event firing on another thread meanwhile waits in
  // IsSubscribed and then sees the finished list.
  std::lock_guard lk(locker_);
  handler_ = handler;
  ConfigMap m;
  if (storageMgr_) {
    log_->Debugf("subscribe file ：%v", names);
    // The gray callback is named by the own address, not by a file, because OnGrayConfigChanged
    // looks its name up among the addresses of the gray data.
    auto gray_cb = NewCallback(config_->MeteData->Address, kEventConfig, handler);
    if (base::Status st = GetGrayConfigData(rootPath_, gray_cb); !st.ok()) {
      log_->Infof("get gray config err %v", st);
      return st;
    }
    const auto group = OwnGrayGroup();
    const std::string base = BasePath(group);
    // All names are checked before the consumer node is created and before anything is subscribed,
    // so a missing file found here leaves neither behind.
    if (!checkFileExist(base, names)) {
      log_->Infof("file not exist,path: %v", base);
      return errors::NewPelkinError(errors::ConfigFileNotExist).ToStatus();
    }
    (void)storageMgr_->SetTempPath(ConsumerPath(group));
    for (const auto& name : names) {
      fileSubscribe_.push_back({name, handler});
      if (!ReadWatched(m, base + "/" + name, name, handler)) {
        log_->Infof("config file not exist。filename: %v", names);
        return errors::NewPelkinError(errors::ConfigFileNotExist).ToStatus();
      }
    }
    return m;
  }
  // Without storage the names are still recorded, although no watch exists. ReGetConfigInfo later
  // goes through this list and subscribes them for real.
  if (config_->CacheConfig) {
    log_->Infof("init zk err,use cache");
    for (const auto& name : names) {
      fileSubscribe_.push_back({name, handler});
      m[name] = getCachedConfig(name);
    }
    return m;
  }
  // The result is OK with an empty map, and nothing is recorded for ReGetConfigInfo.
  log_->Infof("init zk err ,not use cache ,exit");
  return m;
}

base::Result<ConfigMap> ConfigPelkin::UseAndSubscribeWithPrefix(const std::string& prefix,
                                                                ConfigHandler handler) {
  std::lock_guard lk(locker_);
  handler_ = handler;
  ConfigMap m;
  if (storageMgr_) {
    log_->Debugf("call UseAndSubscribeAll");
    // Works on the root itself and reads no gray data, which is why the consumer node goes under
    // consumer/normal.
    if (!checkDirExist(rootPath_)) {
      log_->Infof("file not exist,path: %v", rootPath_);
      return errors::NewPelkinError(errors::ConfigFileNotExist).ToStatus();
    }
    (void)storageMgr_->SetTempPath(ConsumerPath(std::nullopt));
    // The callback carries the prefix as its name, and OnConfigDirChanged filters later additions
    // by it. The same listing supplies the first set of files, so no separate read lies between
    // list and watch.
    auto children =
        storageMgr_->GetChildrenWithWatch(rootPath_, NewCallback(prefix, kEventConfigDir, handler));
    if (!children.ok()) {
      // A directory that vanished after checkDirExist gets its own error code; other failures are
      // passed on unchanged.
      if (IsNoNode(children.status())) {
        log_->Infof("config dir not exist,path: %v", rootPath_);
        return errors::NewPelkinError(errors::ConfigDirNotExist).ToStatus();
      }
      return children.status();
    }
    for (const auto& child : *children) {
      if (!child.starts_with(prefix)) continue;
      fileSubscribe_.push_back({child, handler});
      if (!ReadWatched(m, rootPath_ + "/" + child, child, handler)) {
        log_->Infof("config file not exist。filename: %v", child);
        return errors::NewPelkinError(errors::ConfigFileNotExist).ToStatus();
      }
    }
    return m;
  }
  if (config_->CacheConfig) {
    log_->Infof("init zk err,use cache");
    auto all = GetAllConfigFromCache(config_->CachePath, prefix, log_.get());
    if (!all.ok()) {
      log_->Errorf("GetConfigFromCache: %s", all.status());
      return m;
    }
    for (auto& [name, c] : *all) {
      // Names come from the cache, since there is no directory to list. Each is recorded as a
      // single file, so ReGetConfigInfo subscribes it by name and not by prefix.
      fileSubscribe_.push_back({name, handler});
      m[name] = std::move(c);
    }
    return m;
  }
  log_->Infof("init zk err ,not use cache ,exit");
  return m;
}

base::Status ConfigPelkin::UnSubscribeConfig(const std::string& name) {
  if (name.empty()) return errors::NewPelkinError(errors::ConfigMissName).ToStatus();
  std::lock_guard lk(locker_);
  // Removes every entry of that name, whichever handler made it. An unknown name is not an error,
  // and armed watches end at their next event, when Process no longer finds the name.
  std::erase_if(fileSubscribe_, [&](const Subscription& s) { return s.name == name; });
  if (fileSubscribe_.empty()) removeConfigConsumer();
  return base::OkStatus();
}

base::Status ConfigPelkin::BatchUnSubscribeConfig(const std::vector<std::string>& names) {
  if (names.empty()) return errors::NewPelkinError(errors::ConfigMissName).ToStatus();
  std::lock_guard lk(locker_);
  std::erase_if(fileSubscribe_, [&](const Subscription& s) {
    return std::find(names.begin(), names.end(), s.name) != names.end();
  });
  // One check after the whole batch, so the consumer node stays while any other subscription is
  // left.
  if (fileSubscribe_.empty()) removeConfigConsumer();
  return base::OkStatus();
}

std::vector<std::string> ConfigPelkin::getRemoveConfigList(const std::vector<std::string>& latest) {
  std::lock_guard lk(locker_);
  std::vector<std::string> removed;
  std::vector<Subscription> kept;
  // Splits the list and also changes it: subscribed {a, b} with latest {a} keeps a and returns
  // {b}. The caller must report the returned names, as a second call won't list them again.
  for (auto& s : fileSubscribe_) {
    if (std::find(latest.begin(), latest.end(), s.name) != latest.end())
      kept.push_back(s);
    else
      removed.push_back(s.name);
  }
  fileSubscribe_ = std::move(kept);
  return removed;
}

void ConfigPelkin::ReGetConfigInfo() {
  std::vector<Subscription> subs;
  {
    std::lock_guard lk(locker_);
    // The list is emptied first because UseAndSubscribeConfig appends each name again; otherwise
    // entries would double. The lock ends with this block, since that method takes locker_ itself.
    subs.swap(fileSubscribe_);
    std::lock_guard ml(maps_mu_);
    // GetGrayConfigData merges into this map and deletes nothing, so clearing it is what drops an
    // address that has left its group.
    grayConfig_.clear();
    usedConfig_.clear();
  }
  // One subscription per remembered entry, each with the handler that made it: two users of one
  // manager never receive each other's files.
  for (const auto& s : subs) {
    auto r = UseAndSubscribeConfig({s.name}, s.handler);
    if (!r.ok()) {
      log_->Errorf("query info err %v", r.status());
      continue;
    }
    if (!s.handler) continue;
    // The handler runs without locker_ held and gets the value even if it hasn't changed. Names
    // with no value, neither read nor cached, are skipped.
    for (const auto& [name, c] : *r) {
      if (!c) continue;
      try {
        (void)s.handler->OnConfigFileChanged(*c);
      } catch (const std::exception& e) {
        log_->Errorf("config handler failed: %v", std::string(e.what()));
      } catch (...) {
        log_->Errorf("config handler failed: %v", "unknown error");
      }
    }
  }
}

namespace {

// A job that found its queue full: one line, then at most one per 10 s with the count.
void LogDropped(base::RepeatLimit& lines, log::Logger& log, const char* what, JobQueue& q) {
  // A negative answer means this line is held back for now. The text in what is also the key, so
  // cache writes and feedback posts are limited separately.
  if (lines.Admit(what, base::Clock::Real().Now()) < 0) return;
  log.Errorf("%s dropped: %d waiting, %d dropped so far", what, q.waiting(), q.dropped());
}

}  // namespace

void ConfigPelkin::UseCache(const common::Config& c) {
  // The job holds copies of the directory, value and logger instead of this, so it touches no
  // member when it runs. A full queue drops the write, leaving the older file in the cache.
  const bool queued = cache_.Post([dir = config_->CachePath, c, log = log_] {
    if (base::Status st = CacheConfig(dir, c, log.get()); !st.ok())
      log->Errorf("CacheConfig: %s", st);
  });
  if (!queued) LogDropped(dropped_lines_, *log_, "cache write", cache_);
}

void ConfigPelkin::PushFeedback(common::ConfigFeedback f) {
  // Posted to a queue of its own, so waiting feedback takes no room from cache writes and the
  // watch task doesn't wait for the request. The result of the post is ignored; there is no retry
  // here.
  const bool queued =
      feedback_.Post([client = client_, url = config_->CompanionUrl, f = std::move(f), log = log_] {
        (void)pushConfigFeedback(*client, url, f, *log);
      });
  if (!queued) LogDropped(dropped_lines_, *log_, "config feedback post", feedback_);
}

}  // namespace pelkin
