#include "pelkin/storage/zookeeper/zk_manager.h"
#include "pelkin/storage/zookeeper/zk_manager_testing.h"

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "pelkin/errors/errors.h"
#include "pelkin/storage/zookeeper/client_log.h"
#include "pelkin/storage/zookeeper/path.h"

namespace pelkin::storage::zookeeper {
namespace {

using namespace std::chrono_literals;

constexpr int kPersistent = 0;
constexpr int kEvNodeDeleted = 2;
constexpr int kStateConnected = 3;
constexpr int kEvSession = -1;
constexpr int kStateHasSession = 101;
constexpr int kNoHandle = 1;  // our own rc: no connection (before Init, after Destroy)

// One event of a watch, in the values the watch tasks test.
struct Event {
  int Type = 0;
  int State = 0;
  std::string Path;
  base::Status Err;
  std::string Server;
};

std::string V(const Event& e) {
  return "{" + std::to_string(e.Type) + " " + std::to_string(e.State) + " " + e.Path + " " +
         e.Err.ToString() + " " + e.Server + "}";
}

base::Status ZkError(int rc) {
  switch (rc) {
    case ZOK:
      return base::OkStatus();
    case ZNONODE:
      return base::Status("zk: node does not exist", rc);
    case ZNODEEXISTS:
      return base::Status("zk: node already exists", rc);
    case ZNOTEMPTY:
      return base::Status("zk: node has children", rc);
    case kNoHandle:
      return errors::NewPelkinError(errors::ZkConnectionLoss).ToStatus();
    default:
      return base::Status(std::string("zk: ") + zerror(rc), rc);
  }
}

bool IsNoNode(const base::Status& s) { return s.code() == ZNONODE; }
bool IsNodeExists(const base::Status& s) { return s.code() == ZNODEEXISTS; }

// Objects that the C client's callbacks reach by number: a callback that comes late (after its
// watch task ended) finds nothing instead of a freed object. Process-wide because the C callbacks
// carry only a context pointer; entries are removed by their owners.
template <typename T>
class Registry {
 public:
  static Registry& Get() {
    static auto* r = new Registry;  // lives to process end: callbacks may run until then
    return *r;
  }
  uint64_t Add(std::weak_ptr<T> p) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++next_;
    map_[id] = std::move(p);
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    map_.erase(id);
  }
  std::shared_ptr<T> Find(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;                                   // guarded by mu_
  std::unordered_map<uint64_t, std::weak_ptr<T>> map_;  // guarded by mu_
};

void* Ctx(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint64_t Id(const void* ctx) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)); }

// One followed node: what the dispatch task needs to run its steps. The kind, the path and the
// callback never change; zxid is the last version the callback was told about (written by the
// caller's first read and by the dispatch task, so kept as the largest seen); ended is set once
// the node is no longer followed.
struct Watch {
  enum class Kind { kData, kChildren, kOneShot };
  Watch(Kind k, std::string p, std::shared_ptr<common::ChangedCallback> c)
      : kind(k), path(std::move(p)), cb(std::move(c)) {}
  void SeenZxid(int64_t z) {
    int64_t cur = zxid.load();
    while (z > cur && !zxid.compare_exchange_weak(cur, z)) {
    }
  }
  const Kind kind;
  const std::string path;
  const std::shared_ptr<common::ChangedCallback> cb;
  uint64_t id = 0;           // set once, before the first read
  std::weak_ptr<Core> core;  // set once, before the first read
  std::atomic<int64_t> zxid{0};
  std::atomic<bool> started{false};  // the first read armed it
  std::atomic<bool> ended{false};
};

// What the dispatch task runs next for a watch.
struct WatchItem {
  enum class What { kEvent, kExpired };
  std::shared_ptr<Watch> watch;
  What what = What::kEvent;
  Event event;
};

// Threads that end by themselves; finished ones are joined as new ones start.
class Tasks {
 public:
  template <typename F>
  void Spawn(F&& fn) {
    std::lock_guard lk(mu_);
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
    if (joined_) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back(Task{std::thread([f = std::forward<F>(fn), done]() mutable {
                           f();
                           done->store(true);
                         }),
                         done});
  }
  void JoinAll() {
    std::list<Task> list;
    {
      std::lock_guard lk(mu_);
      joined_ = true;
      list.swap(list_);
    }
    for (auto& t : list) {
      if (t.thread.get_id() == std::this_thread::get_id())
        t.thread.detach();
      else
        t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> list_;  // guarded by mu_
  bool joined_ = false;   // guarded by mu_
};

base::Result<int> Atoi(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size();
  for (std::size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  if (!digits) return base::Status("strconv.Atoi: parsing " + base::Quote(s) + ": invalid syntax");
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
    return base::Status("strconv.Atoi: parsing " + base::Quote(s) + ": value out of range");
  return static_cast<int>(v);
}

void SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::unique_lock lk(m);
  std::condition_variable_any cv;
  cv.wait_for(lk, stop, d, [] { return false; });
}

// Runs a callback; an exception is logged and ends the task (false).
template <typename F>
bool Guarded(log::Logger& log, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    log.Debugf("recover ： %v", e.what());
  } catch (...) {
    log.Debugf("recover ： %v", "unknown exception");
  }
  return false;
}

struct DataRead {
  std::string data;
  int64_t mzxid = 0;
};

struct ChildrenRead {
  std::vector<std::string> names;
  int64_t pzxid = 0;
};

}  // namespace

// Everything the tasks and the C callbacks reach; owned by the ZkManager and its tasks.
//
// Locks: handle_mu_ (shared for a request, exclusive to replace or close the handle) is taken
// before mu_; mu_ is never held during a request. temp_mu_ serialises ephemeral creates, removals
// and recovery steps and is taken before the others. No lock is held while a callback runs.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::map<std::string, std::string> params, std::shared_ptr<log::Logger> logger)
      : logger_(logger ? std::move(logger) : log::GetLog()), params_(std::move(params)) {}
  ~Core() { Registry<Core>::Get().Remove(id_); }

  void Register() { id_ = Registry<Core>::Get().Add(weak_from_this()); }
  log::Logger& log() { return *logger_; }
  std::stop_token exit_token() { return exit_.get_token(); }

  base::Status Init();
  base::Status Destroy();
  void OnSession(zhandle_t* zh, int state);
  void eventCallback(const Event& e);

  std::string Param(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = params_.find(key);
    return it == params_.end() ? std::string() : it->second;
  }
  bool Connected() {
    std::lock_guard lk(mu_);
    return connected_ && zh_ != nullptr && !closed_;
  }
  std::optional<std::pair<int64_t, std::string>> SessionCredentials() {
    std::shared_lock hl(handle_mu_);
    if (!zh_) return std::nullopt;
    const clientid_t* id = zoo_client_id(zh_);
    return std::make_pair(static_cast<int64_t>(id->client_id), std::string(id->passwd, 16));
  }

  // Requests: wait for a session (at most the session time-out), then one call of the C client.
  template <typename F>
  int Call(F&& f) {
    WaitSession();
    std::shared_lock hl(handle_mu_);
    if (!zh_) return kNoHandle;
    return f(zh_);
  }
  base::Result<bool> Exists(const std::string& path);
  base::Result<DataRead> Get(const std::string& path, uint64_t watch_id);  // 0: no watch
  base::Result<ChildrenRead> Children(const std::string& path, uint64_t watch_id);
  base::Status Create(const std::string& path, const std::string& data, int flags);
  base::Status Delete(const std::string& path);
  base::Status Set(const std::string& path, const std::string& data);
  base::Status makeDirs(const std::string& path, bool with_last);
  base::Status recursiveDelete(const std::string& path, bool with_node);
  base::Status SetPathWithData(const std::string& path, const std::optional<std::string>& data);
  base::Status SetTemp(const std::string& path, const std::optional<std::string>& data);
  base::Status RemoveNode(const std::string& path, bool recursive);
  void RecoverTempPaths();
  TempPaths GetTempPaths() {
    std::lock_guard lk(paths_mu_);
    return temp_paths_;
  }
  void SetTempPaths(const TempPaths& p) {
    std::lock_guard lk(paths_mu_);
    temp_paths_ = p;
  }

  // Watches. NewWatch registers a watch before its first read arms it; Started hands it to the
  // dispatch task once that read succeeded, Forget drops it when the read failed.
  std::shared_ptr<Watch> NewWatch(Watch::Kind kind, const std::string& path,
                                  std::shared_ptr<common::ChangedCallback> cb);
  void Started(const std::shared_ptr<Watch>& w, int64_t zxid);
  void Forget(const std::shared_ptr<Watch>& w);
  // From the C client's threads: an event or an expiry of a watch, in the order delivered.
  void Post(WatchItem item);

  Tasks tasks;

 private:
  void WaitSession() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait_bound_, [&] { return connected_ || closed_ || zh_ == nullptr; });
  }
  zhandle_t* Open() {
    return zookeeper_init2(servers_.c_str(), &Core::SessionWatcher, timeout_ms_, nullptr, Ctx(id_),
                           0, client_log_.callback());
  }
  static void SessionWatcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    if (auto core = Registry<Core>::Get().Find(Id(ctx))) core->OnSession(zh, state);
  }
  void Reconnect();
  base::Status SetTempLocked(const std::string& path, const std::string& data);

  const std::shared_ptr<log::Logger> logger_;
  // The C client's own lines for every handle of this manager: warnings and errors only, each at
  // its level, at most one line per 10 s.
  ClientLog client_log_{ClientLog::Through(logger_)};
  uint64_t id_ = 0;
  std::stop_source exit_;  // raised by Destroy: every task ends

  std::shared_mutex handle_mu_;
  std::mutex mu_;
  std::condition_variable cv_;                  // connected_ or closed_ changed
  zhandle_t* zh_ = nullptr;                     // written under handle_mu_ and mu_
  bool connected_ = false;                      // guarded by mu_
  bool closed_ = false;                         // guarded by mu_: Destroy ran
  bool reconnecting_ = false;                   // guarded by mu_
  std::map<std::string, std::string> params_;   // guarded by mu_
  std::string servers_;                         // set by Init
  int timeout_ms_ = 0;                          // set by Init
  std::chrono::milliseconds wait_bound_{1000};  // set by Init

  std::mutex temp_mu_;
  std::mutex paths_mu_;
  TempPaths temp_paths_;  // guarded by paths_mu_

  // The dispatch task: every watch of this manager runs its steps on it, one item at a time in
  // the order posted; a re-arm that found no session yet is tried again after a pause.
  void DispatchTask();
  void Step(WatchItem& item);
  bool DataStep(Watch& w, const WatchItem& item);  // false: the watch ends
  bool ChildrenStep(Watch& w, const WatchItem& item);
  bool OneShotStep(Watch& w, const WatchItem& item);
  void End(Watch& w);

  std::mutex dq_mu_;
  std::condition_variable_any dq_cv_;
  bool dispatching_ = false;                                      // guarded by dq_mu_
  std::deque<WatchItem> queue_;                                   // guarded by dq_mu_
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;  // guarded by dq_mu_
  // Re-arms to try again; guarded by dq_mu_.
  std::multimap<std::chrono::steady_clock::time_point, WatchItem> retries_;
};

namespace {

// The C client's watcher of every watched read: finds the watch by number and posts the event to
// its manager's dispatch task. Session events keep the watch (the client re-registers it after a
// reconnection); only an expiry makes it re-arm, on the next handle.
void NodeWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto w = Registry<Watch>::Get().Find(Id(ctx));
  if (!w) return;
  auto core = w->core.lock();
  if (!core) return;
  if (type == ZOO_SESSION_EVENT) {
    if (state == ZOO_EXPIRED_SESSION_STATE)
      core->Post(WatchItem{w, WatchItem::What::kExpired, Event{}});
    return;
  }
  core->Post(WatchItem{w, WatchItem::What::kEvent,
                       Event{type, state, path ? path : "", base::OkStatus(), ""}});
}

}  // namespace

base::Status Core::Init() {
  const std::string servers = Param("servers");
  if (servers.empty()) return errors::NewPelkinError(errors::ZkParamsMissServers);
  const std::string timeout = Param("session_timeout");
  if (timeout.empty()) return errors::NewPelkinError(errors::ZkParamsMissSessionTimeout);
  auto ms = Atoi(timeout);
  if (!ms.ok()) return ms.status();
  std::string marker = Param("zk_node_path");
  if (marker.empty()) marker = "/";
  if (base::Status st = validatePath(marker); !st.ok()) return st;

  // The servers, split at "," and handed to the C client as its host list.
  std::string hosts;
  std::size_t start = 0;
  while (start <= servers.size()) {
    std::size_t comma = servers.find(',', start);
    if (comma == std::string::npos) comma = servers.size();
    if (!hosts.empty()) hosts.push_back(',');
    hosts += servers.substr(start, comma - start);
    start = comma + 1;
  }
  {
    std::unique_lock hl(handle_mu_);
    std::lock_guard lk(mu_);
    if (zh_ != nullptr || closed_) return base::OkStatus();
    servers_ = hosts;
    timeout_ms_ = *ms;
    wait_bound_ = std::chrono::milliseconds(std::max(*ms, 1000));
    zh_ = Open();
    if (zh_ == nullptr) return base::Status(std::string("zk: ") + std::strerror(errno), errno);
  }
  auto exists = Exists(marker);
  if (!exists.ok()) {
    std::unique_lock hl(handle_mu_);
    zhandle_t* zh;
    {
      std::lock_guard lk(mu_);
      zh = zh_;
      zh_ = nullptr;
      connected_ = false;
    }
    if (zh) zookeeper_close(zh);
    return exists.status();
  }
  return base::OkStatus();
}

void Core::OnSession(zhandle_t* zh, int state) {
  bool established = false;
  {
    std::lock_guard lk(mu_);
    if (zh != zh_ || closed_) return;  // a replaced or closed handle
    if (state == ZOO_CONNECTED_STATE) {
      connected_ = true;
      established = true;
      cv_.notify_all();
    } else {
      connected_ = false;
      if (state == ZOO_EXPIRED_SESSION_STATE && !reconnecting_) {
        reconnecting_ = true;
        tasks.Spawn([self = shared_from_this()] { self->Reconnect(); });
      }
    }
  }
  if (established) eventCallback(Event{kEvSession, kStateHasSession, "", base::OkStatus(), ""});
}

void Core::eventCallback(const Event& e) {
  if (e.Type == kEvSession && e.State == kStateHasSession) {
    tasks.Spawn([self = shared_from_this()] { self->RecoverTempPaths(); });
  }
}

void Core::Reconnect() {
  const std::stop_token stop = exit_token();
  while (!stop.stop_requested()) {
    int err = 0;
    {
      std::unique_lock hl(handle_mu_);
      zhandle_t* old = nullptr;
      bool opened = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
        zhandle_t* fresh = Open();
        err = errno;
        if (fresh != nullptr) {
          old = zh_;
          zh_ = fresh;
          connected_ = false;
          reconnecting_ = false;
          opened = true;
        }
      }
      if (opened) {
        if (old) zookeeper_close(old);  // the dead handle; its watches re-arm on the new one
        return;
      }
    }
    log().Errorf("zk reconnect err: %v", std::strerror(err));
    SleepFor(stop, 1s);
  }
}

base::Status Core::Destroy() {
  log().Debugf("exit send.");
  zhandle_t* zh;
  {
    std::unique_lock hl(handle_mu_);
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::OkStatus();
      closed_ = true;
      params_.clear();
      zh = zh_;
      zh_ = nullptr;
      connected_ = false;
      cv_.notify_all();
    }
    if (zh) zookeeper_close(zh);
  }
  log().Debugf("close end.");
  tasks.Spawn([self = shared_from_this()] {
    self->exit_.request_stop();
    self->log().Debugf("send exit sigterm.");
    std::lock_guard lk(self->dq_mu_);
    self->dq_cv_.notify_all();
  });
  log().Debugf("destroied");
  return base::OkStatus();
}

base::Result<bool> Core::Exists(const std::string& path) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  struct Stat stat;
  int rc = Call([&](zhandle_t* zh) { return zoo_exists(zh, path.c_str(), 0, &stat); });
  if (rc == ZOK) return true;
  if (rc == ZNONODE) return false;
  return ZkError(rc);
}

base::Result<DataRead> Core::Get(const std::string& path, uint64_t watch_id) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  std::string buf(64 * 1024, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct Stat stat;
    int len = static_cast<int>(buf.size());
    int rc = Call([&](zhandle_t* zh) {
      return watch_id
                 ? zoo_wget(zh, path.c_str(), &NodeWatcher, Ctx(watch_id), buf.data(), &len, &stat)
                 : zoo_get(zh, path.c_str(), 0, buf.data(), &len, &stat);
    });
    if (rc != ZOK) return ZkError(rc);
    if (stat.dataLength > static_cast<int>(buf.size())) {  // grew beyond the buffer: read again
      buf.resize(static_cast<std::size_t>(stat.dataLength));
      continue;
    }
    DataRead out;
    out.data = len > 0 ? buf.substr(0, static_cast<std::size_t>(len)) : std::string();
    out.mzxid = stat.mzxid;
    return out;
  }
  return ZkError(ZMARSHALLINGERROR);
}

base::Result<ChildrenRead> Core::Children(const std::string& path, uint64_t watch_id) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  struct String_vector names = {0, nullptr};
  struct Stat stat;
  int rc = Call([&](zhandle_t* zh) {
    return watch_id
               ? zoo_wget_children2(zh, path.c_str(), &NodeWatcher, Ctx(watch_id), &names, &stat)
               : zoo_get_children2(zh, path.c_str(), 0, &names, &stat);
  });
  if (rc != ZOK) return ZkError(rc);
  ChildrenRead out;
  for (int i = 0; i < names.count; ++i) out.names.emplace_back(names.data[i]);
  deallocate_String_vector(&names);
  out.pzxid = stat.pzxid;
  return out;
}

base::Status Core::Create(const std::string& path, const std::string& data, int flags) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  int rc = Call([&](zhandle_t* zh) {
    return zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, flags, nullptr, 0);
  });
  return ZkError(rc);
}

base::Status Core::Delete(const std::string& path) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  return ZkError(Call([&](zhandle_t* zh) { return zoo_delete(zh, path.c_str(), -1); }));
}

base::Status Core::Set(const std::string& path, const std::string& data) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  return ZkError(Call([&](zhandle_t* zh) {
    return zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }));
}

base::Status Core::makeDirs(const std::string& path, bool with_last) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  std::vector<std::string> prefixes;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') prefixes.push_back(path.substr(0, i));
  }
  if (with_last) prefixes.push_back(path);
  for (const auto& p : prefixes) {
    auto exists = Exists(p);
    if (!exists.ok()) return exists.status();
    if (*exists) continue;
    base::Status st = Create(p, "", kPersistent);
    if (!st.ok() && !IsNodeExists(st)) return st;
  }
  return base::OkStatus();
}

base::Status Core::recursiveDelete(const std::string& path, bool with_node) {
  if (base::Status st = validatePath(path); !st.ok()) return st;
  for (;;) {
    auto children = Children(path, 0);
    if (!children.ok()) return children.status();
    for (const auto& child : children->names) {
      if (base::Status st = recursiveDelete(joinPath(path, {child}), true); !st.ok()) return st;
    }
    if (!with_node) return base::OkStatus();
    base::Status st = Delete(path);
    if (st.code() == ZNOTEMPTY) continue;  // a child appeared meanwhile: start again
    if (st.ok() || IsNoNode(st)) return base::OkStatus();
    return st;
  }
}

base::Status Core::SetPathWithData(const std::string& path,
                                   const std::optional<std::string>& data) {
  if (!data) return errors::NewPelkinError(errors::ZkDataCanotNil);
  base::Status st = Create(path, *data, kPersistent);
  if (IsNoNode(st)) {
    if (base::Status dirs = makeDirs(path, false); !dirs.ok()) return dirs;
    st = Create(path, *data, kPersistent);
  }
  if (IsNodeExists(st)) return base::OkStatus();
  return st;
}

base::Status Core::SetTempLocked(const std::string& path, const std::string& data) {
  base::Status st = Create(path, data, ZOO_EPHEMERAL);
  if (IsNoNode(st)) {
    if (base::Status dirs = makeDirs(path, false); !dirs.ok()) return dirs;
    st = Create(path, data, ZOO_EPHEMERAL);
  } else if (IsNodeExists(st)) {
    // Delete it with its subtree, so that the node belongs to the current session.
    if (base::Status del = recursiveDelete(path, true); !del.ok()) return del;
    st = Create(path, data, ZOO_EPHEMERAL);
  }
  return st;
}

base::Status Core::SetTemp(const std::string& path, const std::optional<std::string>& data) {
  std::lock_guard tl(temp_mu_);
  base::Status st = SetTempLocked(path, data.value_or(std::string()));
  if (st.ok()) {
    std::lock_guard lk(paths_mu_);
    temp_paths_[path] = data;
  }
  return st;
}

base::Status Core::RemoveNode(const std::string& path, bool recursive) {
  std::lock_guard tl(temp_mu_);
  base::Status st = recursive ? recursiveDelete(path, true) : Delete(path);
  if (validatePath(path).ok()) {
    // A removed node is not re-created at the next session: forget it and all below it.
    std::lock_guard lk(paths_mu_);
    const std::string below = path == "/" ? "/" : path + "/";
    std::erase_if(temp_paths_, [&](const auto& kv) {
      return kv.first == path || kv.first.compare(0, below.size(), below) == 0;
    });
  }
  return st;
}

void Core::RecoverTempPaths() {
  const std::stop_token stop = exit_token();
  std::vector<std::string> paths;
  for (const auto& [p, d] : GetTempPaths()) paths.push_back(p);
  for (const auto& path : paths) {
    for (;;) {
      if (stop.stop_requested()) return;
      base::Status st;
      bool with_data = false;
      {
        std::lock_guard tl(temp_mu_);
        std::optional<std::string> data;
        {
          std::lock_guard lk(paths_mu_);
          auto it = temp_paths_.find(path);
          if (it == temp_paths_.end()) break;  // removed meanwhile
          data = it->second;
        }
        with_data = data.has_value();
        log().Debugf("recover temp path %v ", path);
        st = SetTempLocked(path, data.value_or(std::string()));
      }
      if (st.ok()) break;
      if (with_data) {
        log().Errorf("caught an error:zm.SetTempPathWithData in recoverTempPaths: %s", st);
      } else {
        log().Errorf("caught an error:zm.SetTempPath in recoverTempPaths: %v ", st);
      }
      SleepFor(stop, 1s);
    }
  }
}

std::shared_ptr<Watch> Core::NewWatch(Watch::Kind kind, const std::string& path,
                                      std::shared_ptr<common::ChangedCallback> cb) {
  auto w = std::make_shared<Watch>(kind, path, std::move(cb));
  w->core = weak_from_this();
  w->id = Registry<Watch>::Get().Add(w);
  std::lock_guard lk(dq_mu_);
  watches_[w->id] = w;
  if (!dispatching_) {
    dispatching_ = true;
    tasks.Spawn([self = shared_from_this()] { self->DispatchTask(); });
  }
  return w;
}

void Core::Started(const std::shared_ptr<Watch>& w, int64_t zxid) {
  w->SeenZxid(zxid);
  w->started.store(true);
}

void Core::Forget(const std::shared_ptr<Watch>& w) { End(*w); }

void Core::End(Watch& w) {
  w.ended.store(true);
  Registry<Watch>::Get().Remove(w.id);
  std::lock_guard lk(dq_mu_);
  watches_.erase(w.id);
}

void Core::Post(WatchItem item) {
  std::lock_guard lk(dq_mu_);
  queue_.push_back(std::move(item));
  dq_cv_.notify_all();
}

void Core::DispatchTask() {
  const std::stop_token stop = exit_token();
  for (;;) {
    std::optional<WatchItem> item;
    std::vector<std::shared_ptr<Watch>> live;
    {
      std::unique_lock lk(dq_mu_);
      while (!item && !stop.stop_requested()) {
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        } else if (!retries_.empty() &&
                   retries_.begin()->first <= std::chrono::steady_clock::now()) {
          item = std::move(retries_.begin()->second);
          retries_.erase(retries_.begin());
        } else if (retries_.empty()) {
          dq_cv_.wait(lk, stop, [&] { return !queue_.empty(); });
        } else {
          dq_cv_.wait_until(lk, stop, retries_.begin()->first, [&] { return !queue_.empty(); });
        }
      }
      if (!item) {  // the stop signal: it wins over what is still queued
        for (auto& [id, w] : watches_)
          if (w->started.load()) live.push_back(w);
        watches_.clear();
        queue_.clear();
        retries_.clear();
      }
    }
    if (!item) {
      for (auto& w : live) {
        w->ended.store(true);
        Registry<Watch>::Get().Remove(w->id);
        log().Infof("received exit sigterm.");
      }
      return;
    }
    if (!item->watch->ended.load()) Step(*item);
  }
}

void Core::Step(WatchItem& item) {
  Watch& w = *item.watch;
  bool keep = false;
  switch (w.kind) {
    case Watch::Kind::kData:
      keep = DataStep(w, item);
      break;
    case Watch::Kind::kChildren:
      keep = ChildrenStep(w, item);
      break;
    case Watch::Kind::kOneShot:
      keep = OneShotStep(w, item);
      break;
  }
  if (!keep) End(w);
}

// After an expiry: the read on the new handle found no session yet (nor the node gone): again
// after a pause, on the dispatch task.
#define PELKIN_REARM_OR_RETRY(r)                                      \
  if (exit_token().stop_requested()) return true;                     \
  if (!(r).ok() && !IsNoNode((r).status())) {                         \
    std::lock_guard lk(dq_mu_);                                       \
    retries_.emplace(std::chrono::steady_clock::now() + 200ms, item); \
    return true;                                                      \
  }

bool Core::DataStep(Watch& w, const WatchItem& item) {
  if (item.what == WatchItem::What::kExpired) {
    auto r = Get(w.path, w.id);
    PELKIN_REARM_OR_RETRY(r)
    if (!r.ok()) return false;  // gone while the session was lost
    if (r->mzxid != w.zxid.load()) {
      w.zxid.store(r->mzxid);
      return Guarded(log(),
                     [&] { w.cb->DataChangedCallback(w.path, getNodeFromPath(w.path), r->data); });
    }
    return true;
  }
  const Event& e = item.event;
  log().Infof("recv event %v", V(e));
  if (e.Type == kEvNodeDeleted || e.State != kStateConnected) return false;
  log().Infof("handler event %v", V(e));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto r = Get(w.path, w.id);
    if (!r.ok()) {
      log().Debugf("get data with watch , path: %v ,err: %v", w.path, r.status());
      continue;
    }
    w.SeenZxid(r->mzxid);
    return Guarded(log(),
                   [&] { w.cb->DataChangedCallback(e.Path, getNodeFromPath(e.Path), r->data); });
  }
  return false;  // four failed reads: the node is no longer followed
}

bool Core::ChildrenStep(Watch& w, const WatchItem& item) {
  if (item.what == WatchItem::What::kExpired) {
    auto r = Children(w.path, w.id);
    PELKIN_REARM_OR_RETRY(r)
    if (!r.ok()) return false;
    if (r->pzxid != w.zxid.load()) {
      w.zxid.store(r->pzxid);
      return Guarded(
          log(), [&] { w.cb->ChildrenChangedCallback(w.path, getNodeFromPath(w.path), r->names); });
    }
    return true;
  }
  const Event& e = item.event;
  log().Debugf("recv event ：[ GetChildrenWithWatch ]  %v", w.id);
  if (e.State != kStateConnected)
    log().Debugf("[ GetChildrenWithWatch ]  e.State != zk.StateConnected %v", "");
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto r = Children(w.path, w.id);
    if (!r.ok()) {
      if (attempt < 6)
        log().Debugf("[ GetChildrenWithWatch ] retry get children err: %v, path: %v", r.status(),
                     w.path);
      continue;
    }
    w.SeenZxid(r->pzxid);
    return Guarded(
        log(), [&] { w.cb->ChildrenChangedCallback(e.Path, getNodeFromPath(e.Path), r->names); });
  }
  return false;
}

bool Core::OneShotStep(Watch& w, const WatchItem& item) {
  if (item.what == WatchItem::What::kExpired) {
    auto r = Get(w.path, w.id);
    PELKIN_REARM_OR_RETRY(r)
    if (r.ok() && r->mzxid == w.zxid.load()) return true;  // nothing missed: wait on the new watch
    End(w);  // the watch is spent: a late event of the new handle finds nothing
    Guarded(log(), [&] { w.cb->Process(w.path, getNodeFromPath(w.path)); });
    return false;
  }
  const Event& e = item.event;
  log().Debugf("recv event : %v", V(e));
  End(w);
  Guarded(log(), [&] { w.cb->Process(e.Path, getNodeFromPath(e.Path)); });
  return false;
}

#undef PELKIN_REARM_OR_RETRY

ZkManager::ZkManager(std::map<std::string, std::string> params, std::shared_ptr<log::Logger> logger)
    : core_(std::make_shared<Core>(std::move(params), std::move(logger))) {
  core_->Register();
}

ZkManager::~ZkManager() {
  (void)core_->Destroy();
  core_->tasks.JoinAll();
}

base::Result<bool> ZkManager::CheckExists(const std::string& path) { return core_->Exists(path); }
base::Status ZkManager::Destroy() { return core_->Destroy(); }

base::Result<std::vector<std::string>> ZkManager::GetChildren(const std::string& path) {
  auto r = core_->Children(path, 0);
  if (!r.ok()) return r.status();
  return std::move(r->names);
}

base::Result<std::vector<std::string>> ZkManager::GetChildrenWithWatch(
    const std::string& path, std::shared_ptr<common::ChangedCallback> cb) {
  auto w = core_->NewWatch(Watch::Kind::kChildren, path, std::move(cb));
  auto r = core_->Children(path, w->id);
  if (!r.ok()) {
    core_->Forget(w);
    return r.status();
  }
  core_->Started(w, r->pzxid);
  return std::move(r->names);
}

base::Result<std::string> ZkManager::GetData(const std::string& path) {
  auto r = core_->Get(path, 0);
  if (!r.ok()) return r.status();
  return std::move(r->data);
}

base::Result<std::string> ZkManager::GetDataWithWatch(const std::string& path,
                                                      std::shared_ptr<common::ChangedCallback> cb) {
  auto w = core_->NewWatch(Watch::Kind::kData, path, std::move(cb));
  auto r = core_->Get(path, w->id);
  if (!r.ok()) {
    core_->Forget(w);
    core_->log().Infof("get data with watch err  %v", r.status());
    return r.status();
  }
  core_->Started(w, r->mzxid);
  return std::move(r->data);
}

base::Result<std::string> ZkManager::GetDataWithWatchV2(
    const std::string& path, std::shared_ptr<common::ChangedCallback> cb) {
  auto w = core_->NewWatch(Watch::Kind::kOneShot, path, std::move(cb));
  auto r = core_->Get(path, w->id);
  if (!r.ok()) {
    core_->Forget(w);
    return r.status();
  }
  core_->Started(w, r->mzxid);
  return std::move(r->data);
}

std::string ZkManager::GetServerAddr() { return core_->Param("servers"); }
TempPaths ZkManager::GetTempPaths() { return core_->GetTempPaths(); }

base::Result<std::string> ZkManager::GetZkNodePath() {
  std::string p = core_->Param("zk_node_path");
  if (p.empty()) return errors::NewPelkinError(errors::ZkInfoMissZkNodePath).ToStatus();
  return p;
}

base::Status ZkManager::Init() { return core_->Init(); }
void ZkManager::RecoverTempPaths() { core_->RecoverTempPaths(); }
base::Status ZkManager::Remove(const std::string& path) { return core_->RemoveNode(path, false); }
base::Status ZkManager::RemoveInRecursive(const std::string& path) {
  return core_->RemoveNode(path, true);
}

base::Status ZkManager::SetData(const std::string& path, const std::optional<std::string>& data) {
  if (!data) return errors::NewPelkinError(errors::ZkDataCanotNil);
  return core_->Set(path, *data);
}

base::Status ZkManager::SetPath(const std::string& path) {
  return core_->SetPathWithData(path, std::string());
}
base::Status ZkManager::SetPathWithData(const std::string& path,
                                        const std::optional<std::string>& data) {
  return core_->SetPathWithData(path, data);
}
base::Status ZkManager::SetTempPath(const std::string& path) {
  return core_->SetTemp(path, std::nullopt);
}
base::Status ZkManager::SetTempPathWithData(const std::string& path,
                                            const std::optional<std::string>& data) {
  if (!data) return errors::NewPelkinError(errors::ZkDataCanotNil);
  return core_->SetTemp(path, data);
}
void ZkManager::SetTempPaths(const TempPaths& paths) { core_->SetTempPaths(paths); }
base::Status ZkManager::UnWatch(const std::string&) { return base::OkStatus(); }
bool ZkManager::Connected() { return core_->Connected(); }

std::optional<std::pair<int64_t, std::string>> TEST_Peer::SessionCredentials(ZkManager& m) {
  return m.core_->SessionCredentials();
}

std::shared_ptr<ZkManager> NewZkManager(std::map<std::string, std::string> params,
                                        std::shared_ptr<log::Logger> logger) {
  return std::make_shared<ZkManager>(std::move(params), std::move(logger));
}

}  // namespace pelkin::storage::zookeeper
