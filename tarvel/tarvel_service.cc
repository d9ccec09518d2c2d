#include "tarvel/tarvel_service.h"

#include <algorithm>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_http.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {
namespace {

// A callback of the application that throws is reported; the SDK goes on.
void CallNodes(TarvelNodesCallback cb, const WatchEntry& e, const std::vector<std::string>& list,
               void* ctx) {
  try {
    cb(e.name, e.tag, list, ctx);
  } catch (const std::exception& ex) {
    tarvel_log_error("TarvelService::nodes callback | threw: %s", ex.what());
  } catch (...) {
    tarvel_log_error("TarvelService::nodes callback | threw");
  }
}

bool SameUnits(std::vector<zkConfigUnit> a, std::vector<zkConfigUnit> b) {
  if (a.size() != b.size()) return false;
  auto by_name = [](const zkConfigUnit& x, const zkConfigUnit& y) { return x.name < y.name; };
  std::sort(a.begin(), a.end(), by_name);
  std::sort(b.begin(), b.end(), by_name);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].md5 != b[i].md5 || a[i].version != b[i].version ||
        a[i].content != b[i].content) {
      return false;
    }
  }
  return true;
}

bool SameNames(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

TarvelService::~TarvelService() {
  if (zkcli_ != nullptr) {
    zkcli_->fini();
    zkcli_->Stop();  // no callback of the client runs past this point
    zkcli_.reset();
  }
}

int TarvelService::init(const std::string& name, const std::string& tag, int timeout_ms,
                        const std::string& local_host) {
  if (zkcli_ != nullptr) return kTarvelAlreadyInit;
  if (name.empty()) return kTarvelBadArgument;
  local_host_ = local_host;
  if (local_host_.empty()) {
    std::string ip;
    const int err = TarvelGetLocalHost(ip);
    if (err != 0) {
      tarvel_log_error("TarvelService::init | get local host fail with err:%d", err);
      return err;
    }
    local_host_ = ip + ":" + tarvel_options().local_port_flag;
  }
  name_ = name;
  tag_ = tag;
  auto cli = std::make_unique<Tarvelzkcli>();
  // Set first: a session that comes later (a retried start) runs it like any new session.
  cli->setWatcher(nullptr, 2, &TarvelService::TarvelUpdateFunc, this);
  const int err = cli->init(tarvel_hosts().zoo, timeout_ms);
  zkcli_ = std::move(cli);
  if (err != 0) {
    tarvel_log_error("TarvelService::init | zkclient initialize fail with err:%d", err);
    // Kept and tried again with the back-off of a lost session: once it is up, what was asked
    // meanwhile (a registration, node lists) is done and delivered.
    zkcli_->RetryInit();
  }
  return err;
}

int TarvelService::getTarvelPath(const std::string& srv, int path_type, const std::string& tag,
                                 std::string& out) {
  PathRequest req;
  req.srv = srv;
  req.pathType = static_cast<std::uint32_t>(path_type);
  req.needCreate = path_type != 1;
  req.tags = {tag};
  const std::string body = PackPathRequest(req);
  std::vector<std::string> urls;
  for (const std::string& h : tarvel_hosts().http)
    urls.push_back(h + tarvel_options().path_get_sub_url);
  if (urls.empty()) return kTarvelBadArgument;
  std::string buf;
  int size = 0;
  const int err = TarvelHttpPostGrowing(urls, body, buf, size);
  if (err == 0) out = buf;
  return err;
}

int TarvelService::TarvelRegister() {
  if (zkcli_ == nullptr) return kTarvelNotStarted;
  if (!zkcli_->initialized()) {
    // Made by the next session.
    std::lock_guard lk(reg_mu_);
    reg_wanted_ = true;
    return kTarvelNotStarted;
  }
  return RegisterNow();
}

int TarvelService::RegisterNow() {
  std::string answer;
  int err = getTarvelPath(name_, 2, tag_, answer);
  if (err != 0) {
    tarvel_log_error("TarvelService::TarvelRegister | get TarvelPath fail with err:%d, srvName:%s",
                     err, name_.c_str());
    return err;
  }
  std::lock_guard lk(reg_mu_);
  err = message_.srvPathParse(answer.c_str(), reg_path_);
  if (err != 0) {
    tarvel_log_error("TarvelService::TarvelRegister | srvPath parse fail with err:%d, raw data:%s",
                     err, answer.c_str());
    reg_path_.path.clear();
    return err;
  }
  reg_full_path_ = reg_path_.path + "/" + local_host_;
  std::string created;
  err = zkcli_->createNode(reg_full_path_, reg_full_path_.data(),
                           static_cast<int>(reg_full_path_.size()), created);
  if (err != 0) {
    tarvel_log_error(
        "TarvelService::TarvelRegister | zkclient create node fail with err:%d, regPath:%s, "
        "fullPath:%s",
        err, reg_path_.path.c_str(), reg_full_path_.c_str());
    reg_path_.path.clear();
    return err;
  }
  reg_path_.path = created;
  reg_epoch_ = zkcli_->session_epoch();
  return 0;
}

void TarvelService::unregister() {
  if (zkcli_ == nullptr) return;
  std::lock_guard lk(reg_mu_);
  // Forgotten first: a later new session must not make the node again.
  reg_wanted_ = false;
  reg_full_path_.clear();
  if (reg_path_.path.empty()) return;
  zkcli_->deleteNode(reg_path_.path, -1);
  reg_path_.path.clear();
}

int TarvelService::TarvelSrvNodes(const std::string& name, const std::string& tag,
                                  std::vector<std::string>& out) {
  if (zkcli_ == nullptr) return kTarvelNotStarted;
  out.clear();
  if (!zkcli_->initialized()) {
    // Read, watched and delivered to the nodes callback by the next session.
    std::lock_guard lk(nodes_mu_);
    const auto wanted = std::make_pair(name, tag);
    if (std::find(pending_nodes_.begin(), pending_nodes_.end(), wanted) == pending_nodes_.end()) {
      pending_nodes_.push_back(wanted);
    }
    return kTarvelNotStarted;
  }
  WatchEntry entry;
  return ReadSrvNodes(name, tag, out, entry);
}

int TarvelService::ReadSrvNodes(const std::string& name, const std::string& tag,
                                std::vector<std::string>& out, WatchEntry& entry) {
  std::string answer;
  int err = getTarvelPath(name, 2, tag, answer);
  if (err != 0) return err;
  PathEntry path;
  err = message_.srvPathParse(answer.c_str(), path);
  if (err != 0) return err;
  entry = {name, path.path, tag};
  if (path.needWatch) {
    // Watched before the read: a change right after the read finds its callback.
    zkcli_->setWatcher(path.path.c_str(), 1, &TarvelService::TarvelUpdateFunc, this);
    addWatchEntry(name, path.path, 1, tag);
  }
  const std::uint64_t ticket = NextNodeRead();
  err = zkcli_->getChildren(path.path, out, path.needWatch);
  if (err != 0) {
    tarvel_log_error("TarvelService::TarvelSrvNodes | zkclient get child fail with err:%d", err);
    return err;
  }
  if (path.needWatch) {
    std::lock_guard lk(nodes_mu_);
    if (node_reads_.Fresh(path.path, ticket)) node_cache_[path.path] = out;
  }
  return 0;
}

std::uint64_t TarvelService::NextNodeRead() {
  std::lock_guard lk(nodes_mu_);
  return node_reads_.Take();
}

void TarvelService::Drain() {
  std::unique_lock lk(deliver_mu_);
  if (delivering_) return;  // the thread that delivers takes this one too, in order
  delivering_ = true;
  while (!deliveries_.empty()) {
    std::function<void()> job = std::move(deliveries_.front());
    deliveries_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
  delivering_ = false;
}

void TarvelService::EnqueueLocked(std::function<void()> job) {
  std::lock_guard lk(deliver_mu_);
  deliveries_.push_back(std::move(job));
}

int TarvelService::addWatchEntry(const std::string& name, const std::string& path, int kind,
                                 const std::string& tag) {
  if (zkcli_ == nullptr) return kTarvelNotStarted;
  if (kind != 0 && kind != 1) return kTarvelBadArgument;
  std::lock_guard lk(kind == 1 ? nodes_mu_ : cfg_mu_);
  std::vector<WatchEntry>& list = kind == 1 ? srv_watch_list_ : cfg_watch_list_;
  for (const WatchEntry& e : list) {
    if (e.name == name && e.path == path && e.tag == tag) return 0;
  }
  list.push_back({name, path, tag});
  return 0;
}

void TarvelService::SetNodesCallback(TarvelNodesCallback cb, void* ctx) {
  std::lock_guard lk(nodes_mu_);
  nodes_cb_ = cb;
  nodes_ctx_ = ctx;
}

int TarvelService::TarvelUpdateFunc(const char* path, int kind, void* context) {
  auto* self = static_cast<TarvelService*>(context);
  if (self == nullptr) return kTarvelBadArgument;
  const bool has_path = path != nullptr && *path != '\0';
  if ((kind == 0 || kind == 1) && !has_path) return kTarvelNoWatchPath;
  int rc = 0;
  if (kind == 0) {
    rc = self->handleDataUpdate(path);
  } else if (kind == 1) {
    rc = self->handleNodeUpdate(path);
  } else if (kind == 2) {
    rc = self->handleSessionUpdate();
  }
  tarvel_log_info("TarvelService::TarvelUpdateFunc | Tarvel Update, path:%s, type:%d",
                  has_path ? path : "", kind);
  return rc;
}

int TarvelService::handleNodeUpdate(const std::string& path) {
  // The read that re-arms the watch runs with no lock held; a read that finishes after a later
  // one is dropped, so a list read earlier is never delivered after one read later.
  const std::uint64_t ticket = NextNodeRead();
  std::vector<std::string> list;
  const int err = zkcli_->getChildren(path, list, true);
  if (err != 0) {
    tarvel_log_error(
        "TarvelService::handleNodeUpdate | zkclient get children fail with err:%d, path:%s", err,
        path.c_str());
    return err;
  }
  {
    std::lock_guard lk(nodes_mu_);
    if (!node_reads_.Fresh(path, ticket)) return 0;
    if (nodes_cb_ == nullptr) {
      tarvel_log_error(
          "TarvelService::handleNodeUpdate | usr service node update callback function NULL");
      return 0;
    }
    for (const WatchEntry& e : srv_watch_list_) {
      if (e.path != path) continue;
      // Delivered only when it differs from the last one delivered (an event whose change a
      // new session's read delivered already).
      auto cached = node_cache_.find(path);
      if (cached != node_cache_.end() && SameNames(list, cached->second)) {
        tarvel_log_info("TarvelService::handleNodeUpdate | node list unchanged, path:%s",
                        path.c_str());
        break;
      }
      node_cache_[path] = list;
      EnqueueNodesLocked(e, list);
      break;
    }
  }
  Drain();
  return 0;
}

void TarvelService::EnqueueNodesLocked(const WatchEntry& e, const std::vector<std::string>& list) {
  if (nodes_cb_ == nullptr) return;
  EnqueueLocked([cb = nodes_cb_, ctx = nodes_ctx_, e, list] { CallNodes(cb, e, list, ctx); });
}

// Runs after every new session (and again, on the recovery thread, while a step fails): makes
// the registration node (asked for while there was no session, or made again once per session),
// then reads every watched list and configuration node with its watch and delivers what changed
// meanwhile, and reads the node lists asked for while there was no session. Every step runs; the
// first failure is returned (the client then runs this again after its back-off). The reads,
// posts and deliveries run with no lock of the service held.
int TarvelService::handleSessionUpdate() {
  // Every step runs, whatever the earlier ones gave; the first failure is the result.
  FirstError first;
  first.Keep(RegisterInSession());
  first.Keep(ReadWatchedNodesAgain());
  first.Keep(ReadPendingNodeLists());
  Drain();
  first.Keep(ReadWatchedCfgAgain());
  Drain();
  return first.result();
}

int TarvelService::RegisterInSession() {
  FirstError first;
  bool wanted;
  {
    std::lock_guard lk(reg_mu_);
    wanted = reg_wanted_ && reg_full_path_.empty();
  }
  if (wanted) {
    const int err = RegisterNow();
    first.Keep(err);
    if (err == 0) {
      std::lock_guard lk(reg_mu_);
      reg_wanted_ = false;
    }
  }
  std::lock_guard lk(reg_mu_);
  const std::uint64_t epoch = zkcli_->session_epoch();
  if (reg_full_path_.empty() || reg_epoch_ == epoch) return first.result();
  std::string created;
  const int err = zkcli_->createNode(reg_full_path_, reg_full_path_.data(),
                                     static_cast<int>(reg_full_path_.size()), created);
  if (err != 0) {
    tarvel_log_error(
        "TarvelService::handleSessionUpdate | zkclient reCreate node fail with err:%d, "
        "regPath:%s, fullPath:%s",
        err, reg_path_.path.c_str(), reg_full_path_.c_str());
    reg_path_.path.clear();
    first.Keep(err);
    return first.result();
  }
  reg_path_.path = created;
  reg_epoch_ = epoch;
  return first.result();
}

int TarvelService::ReadWatchedNodesAgain() {
  FirstError first;
  std::vector<WatchEntry> watched;
  {
    std::lock_guard lk(nodes_mu_);
    watched = srv_watch_list_;
  }
  for (const WatchEntry& e : watched) {
    const std::uint64_t ticket = NextNodeRead();
    std::vector<std::string> list;
    const int err = zkcli_->getChildren(e.path, list, true);
    if (err != 0) {
      tarvel_log_error("TarvelService::handleSessionUpdate | zkclient reGet child fail with err:%d",
                       err);
      first.Keep(err);
      continue;
    }
    std::lock_guard lk(nodes_mu_);
    if (!node_reads_.Fresh(e.path, ticket) || SameNames(list, node_cache_[e.path])) continue;
    node_cache_[e.path] = list;
    EnqueueNodesLocked(e, list);
  }
  return first.result();
}

int TarvelService::ReadPendingNodeLists() {
  FirstError first;
  std::vector<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard lk(nodes_mu_);
    pending.swap(pending_nodes_);
  }
  for (const auto& [name, tag] : pending) {
    std::vector<std::string> list;
    WatchEntry entry;
    const int err = ReadSrvNodes(name, tag, list, entry);
    std::lock_guard lk(nodes_mu_);
    if (err != 0) {
      // Asked again by the next attempt.
      pending_nodes_.emplace_back(name, tag);
      first.Keep(err);
      continue;
    }
    // The asker was told 10002: its first list comes through the callback.
    EnqueueNodesLocked(entry, list);
  }
  return first.result();
}

int TarvelService::ReadWatchedCfgAgain() {
  // Read again with their watches, and delivered when they changed meanwhile.
  FirstError first;
  std::vector<WatchEntry> cfg_entries;
  {
    std::lock_guard lk(cfg_mu_);
    cfg_entries = cfg_watch_list_;
  }
  for (const WatchEntry& e : cfg_entries) {
    const std::uint64_t ticket = NextCfgRead();
    std::string data;
    const int err = ReadNode(e.path, true, data);
    if (err != 0 || data.empty()) {
      tarvel_log_error(
          "TarvelService::handleSessionUpdate | zkclient reGet config data fail with err:%d", err);
      first.Keep(err);
      continue;
    }
    std::vector<zkConfigUnit> units;
    const bool parsed =
        message_.cfgDataParse(data.data(), static_cast<int>(data.size()), units) == 0;
    std::lock_guard lk(cfg_mu_);
    if (!cfg_reads_.Fresh(e.path, ticket)) continue;
    if (parsed && SameUnits(units, cfg_cache_[e.path])) continue;
    EnqueueCfgLocked(e.path, units, parsed, "handleSessionUpdate");
  }
  return first.result();
}

}  // namespace tarvel
