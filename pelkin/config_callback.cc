/*
 * Turns watch events from the storage manager into handler calls for one file, one gray node or
 * one directory, depending on the name and event type a callback was built with. Process checks
 * where an event came from, reads the node again with the same callback as its watch, and passes
 * the value to the file or the gray path. A gray move builds fresh callbacks for the subscribed
 * files at their new place, and a directory change does so for added names. Group membership and
 * the subscription list live in ConfigPelkin, so callbacks share them under its locks.
 */
#include "pelkin/config_callback.h"

#include <chrono>

#include "pelkin/cache.h"

namespace pelkin {
namespace {

// Compared with the whole status text, so a status with anything added around these words counts
// as some other read error.
constexpr char kNoNode[] = "zk: node does not exist";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a handler operation; one that throws is logged and counts as refusing.
template <typename F>
bool CallHandler(log::Logger& log, F&& f) {
  // Handlers are user code called from watch tasks. Catching everything here keeps an exception
  // from leaving the task and, in Redeliver, from ending the loop before the remaining files are
  // delivered.
  try {
    return f();
  } catch (const std::exception& e) {
    log.Errorf("config handler failed: %v", std::string(e.what()));
  } catch (...) {
    log.Errorf("config handler failed: %v", "unknown error");
  }
  return false;
}

}  // namespace

ConfigChangedCallback::ConfigChangedCallback(std::string name, std::string event_type,
                                             ConfigHandler uh,
                                             std::shared_ptr<const common::BootConfig> boot,
                                             std::weak_ptr<storage::StorageManager> sm,
                                             std::string root, std::weak_ptr<ConfigPelkin> pelkin)
    : name_(std::move(name)),
      eventType_(std::move(event_type)),
      uh_(std::move(uh)),
      bootCfg_(std::move(boot)),
      sm_(std::move(sm)),
      root_(std::move(root)),
      configPelkin_(std::move(pelkin)) {}

void ConfigChangedCallback::DataChangedCallback(const std::string& path, const std::string&,
                                                const std::string& value) {
  if (eventType_ == kEventConfig) OnConfigFileChanged(name_, value, path);
}

void ConfigChangedCallback::ChildrenChangedCallback(const std::string& path, const std::string&,
                                                    const std::vector<std::string>& children) {
  if (eventType_ == kEventConfigDir) OnConfigDirChanged(name_, children, path);
}

void ConfigChangedCallback::Process(const std::string& path, const std::string&) {
  // The locked pointers keep both objects alive until the method returns, even if their owners let
  // go of them meanwhile.
  auto p = configPelkin_.lock();
  auto sm = sm_.lock();
  if (!p || !sm) return;
  log::Logger& log = *p->log_;
  if (path.ends_with("/gray")) {
    // Reading with shared_from_this() arms the next watch, so the callback must be owned by a
    // shared_ptr. For the gray node name_ is the own address, the key OnGrayConfigChanged looks up
    // in the parsed map.
    auto r = sm->GetDataWithWatchV2(path, shared_from_this());
    if (!r.ok()) {
      log.Infof(" [ Process] 从 %s  %s", path, " 获取数据失败");
      return;
    }
    OnGrayConfigChanged(name_, *r);
    return;
  }
  // The event must come from the file's place for the own group, element by element: a member
  // of g1 ignores C/gray/g10/<name>.
  const auto group = p->OwnGrayGroup();
  const std::string expected =
      group ? root_ + "/gray/" + *group + "/" + name_ : root_ + "/" + name_;
  if (path != expected) {
    if (!group)
      log.Infof("当前不在灰度组，但是通知是属于灰度组的，不进行处理");
    else
      log.Infof("当前在灰度组，但是通知是属于其他灰度组的，不进行处理");
    return;
  }
  // Returning before the read leaves no new watch behind. This is how a watch ends after
  // UnSubscribeConfig, which only edits the list and cancels nothing in storage.
  if (!p->IsSubscribed(name_)) {
    log.Infof("不是订阅的文件，不进行推送");
    return;
  }
  auto r = sm->GetDataWithWatchV2(path, shared_from_this());
  if (!r.ok()) {
    log.Infof(" [ Process] 从 %s,%s", path, " 获取数据失败");
    return;
  }
  OnConfigFileChanged(name_, *r, path);
}

void ConfigChangedCallback::OnConfigFileChanged(const std::string& name, const std::string& value,
                                                const std::string&) {
  auto p = configPelkin_.lock();
  if (!p) return;
  common::ConfigFeedback f;
  // In no gray group the feedback carries "0", not an empty id.
  f.GrayGroupId = p->OwnGrayGroup().value_or("0");
  f.ServiceMete = bootCfg_->MeteData;
  f.Config = name;
  f.UpdateTime = NowSeconds();
  f.UpdateStatus = 1;
  f.LoadTime = NowSeconds();
  auto d = common::DecodeValue(value);
  // A value that can't be decoded is still reported, with LoadStatus -1 and no PushID. The handler
  // is not called and the cache keeps its previous content.
  if (!d.ok()) {
    f.LoadStatus = -1;
    p->PushFeedback(std::move(f));
    return;
  }
  f.PushID = d->push_id;
  f.LoadStatus = 1;
  const common::Config c{name, std::move(d->payload), {}};
  // A handler that returns false or throws turns LoadStatus into -1; with no handler it stays 1.
  // The cache write below happens in either case, because it depends on decoding alone.
  if (uh_ && !CallHandler(*p->log_, [&] { return uh_->OnConfigFileChanged(c); })) f.LoadStatus = -1;
  p->PushFeedback(std::move(f));
  p->UseCache(c);
}

void ConfigChangedCallback::OnGrayConfigChanged(const std::string& name, const std::string& value) {
  auto p = configPelkin_.lock();
  auto sm = sm_.lock();
  if (!p || !sm) return;
  // Unreadable gray data leaves the recorded group as it is. Data that parses but doesn't list the
  // own address means leaving the group.
  auto parsed = ParseGrayConfigData(value, *p->log_);
  if (!parsed) return;
  std::optional<std::string> curr;
  if (auto it = parsed->find(name); it != parsed->end() && !it->second.empty()) curr = it->second;
  std::optional<std::string> prev;
  // Several gray watches may see one change: only the first that records it moves.
  if (!p->SwapOwnGroup(curr, prev)) return;

  const std::string& addr = bootCfg_->MeteData->Address;
  // With root C and a move from no group into g1, C/consumer/normal/<addr> is removed and
  // C/consumer/gray/g1/<addr> is created. Moving back swaps the two.
  const std::string old_consumer =
      prev ? root_ + "/consumer/gray/" + *prev + "/" + addr : root_ + "/consumer/normal/" + addr;
  const std::string new_consumer =
      curr ? root_ + "/consumer/gray/" + *curr + "/" + addr : root_ + "/consumer/normal/" + addr;
  std::vector<ConfigPelkin::Subscription> subs;
  {
    // The lock covers both the check for subscriptions and the node move, so an unsubscribe can't
    // remove the consumer node in between and have it created again. The list is copied so that
    // the handlers in Redeliver run without locker_ held.
    std::lock_guard lk(p->locker_);
    subs = p->fileSubscribe_;
    // With nothing subscribed there is no consumer node to move (unsubscribing removed it).
    if (!subs.empty()) {
      (void)sm->Remove(old_consumer);
      (void)sm->SetTempPath(new_consumer);
    }
  }
  Redeliver(*p, *sm, curr ? root_ + "/gray/" + *curr : root_, subs, curr.has_value());
}

void ConfigChangedCallback::Redeliver(ConfigPelkin& p, storage::StorageManager& sm,
                                      const std::string& base,
                                      const std::vector<ConfigPelkin::Subscription>& subs,
                                      bool to_gray) {
  log::Logger& log = *p.log_;
  for (const auto& s : subs) {
    // Each file goes to the handler that subscribed it.
    auto cb = std::make_shared<ConfigChangedCallback>(s.name, kEventConfig, s.handler, bootCfg_,
                                                      sm_, root_, configPelkin_);
    const std::string path = base + "/" + s.name;
    auto r = sm.GetDataWithWatchV2(path, cb);
    if (!r.ok()) {
      const bool missing = r.status().text() == kNoNode;
      // A file missing after a move back to the root is not logged, only reported through OnError.
      // Other read errors are logged but don't reach the handler.
      if (to_gray || !missing)
        log.Infof(" [OnGrayConfigChanged] 重新从路径 %s ,%s ,%s", path, " 获取配置失败 ",
                  r.status());
      if (missing && s.handler) {
        // The result of OnError plays no part here; the lambda returns true just to fit
        // CallHandler, which is used for its exception guard.
        CallHandler(log, [&] {
          s.handler->OnError({s.name, 0, "配置文件不存在"});
          return true;
        });
      }
      return;
    }
    cb->OnConfigFileChanged(s.name, *r, path);
  }
}

void ConfigChangedCallback::OnConfigDirChanged(const std::string& prefix,
                                               const std::vector<std::string>& children,
                                               const std::string&) {
  auto p = configPelkin_.lock();
  auto sm = sm_.lock();
  if (!p || !sm) return;
  log::Logger& log = *p->log_;
  log.Debugf("OnConfigDirChanged called：%v", children);
  log.Debugf("new config list is ：%v", children);
  // Compared with all current subscriptions, so a name subscribed earlier on its own is not
  // announced as added.
  const auto added = getAddConfigList(p->FileSubscribe(), children);
  std::map<std::string, common::Config> news;
  for (const auto& name : added) {
    if (!name.starts_with(prefix)) continue;
    {
      // Subscribed before the watch is armed: an event that fires right after the read must
      // already find the name in IsSubscribed, or Process would drop it.
      std::lock_guard lk(p->locker_);
      p->fileSubscribe_.push_back({name, uh_});
    }
    auto cb = std::make_shared<ConfigChangedCallback>(name, kEventConfig, uh_, bootCfg_, sm_, root_,
                                                      configPelkin_);
    auto r = sm->GetDataWithWatchV2(root_ + "/" + name, cb);
    if (!r.ok()) {
      if (r.status().text() == kNoNode) log.Infof("config file not exist。filename: %v", name);
      continue;
    }
    auto d = common::DecodeValue(*r);
    if (!d.ok()) {
      log.Infof("decode config err。filename: %v,err:%v", name, d.status());
      continue;
    }
    // The usedConfig_ copy and the cache write come before the move into news, which empties c.
    common::Config c{name, std::move(d->payload), {}};
    {
      std::lock_guard lk(p->maps_mu_);
      p->usedConfig_[name] = c;
    }
    if (base::Status st = CacheConfig(bootCfg_->CachePath, c, &log); !st.ok())
      log.Errorf("CacheConfig: %s", st);
    news[name] = std::move(c);
  }
  // Added files reach the handler in one call, holding just those that were read and decoded. Its
  // answer is ignored and no feedback is sent.
  if (!news.empty() && uh_) CallHandler(log, [&] { return uh_->OnConfigFilesAdded(news); });
  // This also drops the missing names from the subscription list. Names added above are in
  // children, so they stay.
  const auto removed = p->getRemoveConfigList(children);
  log.Debugf("remove config list：%v", removed);
  if (!removed.empty() && uh_) CallHandler(log, [&] { return uh_->OnConfigFilesRemoved(removed); });
}

}  // namespace pelkin
