#include "tarvel/tarvel_zkcli.h"
#include "tarvel/tarvel_zkcli_testing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {
namespace {

// The ZooKeeper library's lines of every handle go into the SDK log at their own level, each
// kind (the library's level, function and line) at most once per 15 s with the count of those
// left out: a reconnecting handle repeats the same few lines many times a second. One limit for
// the process: the handles' log callback has no context. 15 s is longer than a recovery's cycle
// at its longest back-off (10 s and a 3 s connect wait), and the period doubles while a kind
// keeps repeating: a 5 min outage writes 5 lines of a kind, a 30 min one 7.
base::RepeatLimit& ZooRepeat() {
  // Never destroyed: handles log while exiting.
  static auto* limit = new base::RepeatLimit(kZooLinePeriod, kZooLineLongest);
  return *limit;
}

constexpr std::size_t kZooLineMost = 512;  // the library's text is cut past this

void ZooLogLine(const char* message) {
  if (message == nullptr) return;
  std::string_view line(message);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "<time>:<pid>(<thread>):ZOO_ERROR@<function>@<line>: <text>"
  const std::size_t at = line.find(":ZOO_");
  std::string_view kind = "ZOO";
  std::string_view text = line;
  if (at != std::string_view::npos) {
    const std::size_t end = line.find(": ", at + 1);
    kind =
        line.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    text = line.substr(at + 1);
  }
  if (kind.rfind("ZOO_DEBUG", 0) == 0) return;
  const std::int64_t left = ZooRepeat().Admit(kind, std::chrono::steady_clock::now());
  if (left < 0) return;
  const std::string cut(text.substr(0, kZooLineMost));
  const std::string more =
      left > 0 ? " (" + std::to_string(left) + " more like it not logged)" : std::string();
  if (kind.rfind("ZOO_ERROR", 0) == 0) {
    tarvel_log_error("Tarvelzkcli::zoo | %s%s", cut.c_str(), more.c_str());
  } else if (kind.rfind("ZOO_WARN", 0) == 0) {
    tarvel_log_warning("Tarvelzkcli::zoo | %s%s", cut.c_str(), more.c_str());
  } else {
    tarvel_log_info("Tarvelzkcli::zoo | %s%s", cut.c_str(), more.c_str());
  }
}

const char* EventName(int type) {
  if (type == ZOO_CREATED_EVENT) return "CREATED_EVENT";
  if (type == ZOO_DELETED_EVENT) return "DELETED_EVENT";
  if (type == ZOO_CHANGED_EVENT) return "CHANGED_EVENT";
  if (type == ZOO_CHILD_EVENT) return "CHILD_EVENT";
  if (type == ZOO_SESSION_EVENT) return "SESSION_EVENT";
  if (type == ZOO_NOTWATCHING_EVENT) return "NOTWATCHING_EVENT";
  return "UNKNOWN_EVENT_TYPE";
}

const char* StateName(int state) {
  if (state == ZOO_CONNECTING_STATE) return "CONNECTING_STATE";
  if (state == ZOO_ASSOCIATING_STATE) return "ASSOCIATING_STATE";
  if (state == ZOO_CONNECTED_STATE) return "CONNECTED_STATE";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "EXPIRED_SESSION_STATE";
  if (state == ZOO_AUTH_FAILED_STATE) return "AUTH_FAILED_STATE";
  return "INVALID_STATE";
}

// A callback that throws is reported and counts as a failure.
int CallSafely(TarvelWatchFn cb, const char* path, int kind, void* ctx) {
  try {
    return cb(path, kind, ctx);
  } catch (const std::exception& e) {
    tarvel_log_error("Tarvelzkcli::watchHandler | callback threw: %s", e.what());
  } catch (...) {
    tarvel_log_error("Tarvelzkcli::watchHandler | callback threw");
  }
  return -1;
}

}  // namespace

Tarvelzkcli::Tarvelzkcli() : backoff_(tarvel_options().retry_first, tarvel_options().retry_max) {}

void TEST_ClearZooLogLimit() { ZooRepeat().Clear(); }

void Tarvelzkcli::Quiesce() {
  std::unique_lock lk(events_mu_);
  closing_ = true;
  events_cv_.wait(lk, [&] { return in_flight_ == 0; });
}

void Tarvelzkcli::Reopen() {
  std::lock_guard lk(events_mu_);
  closing_ = false;
}

Tarvelzkcli::~Tarvelzkcli() { Stop(); }

void Tarvelzkcli::Stop() {
  Quiesce();
  {
    std::lock_guard lk(conn_mu_);
    dog_stop_ = true;
    lost_ = nullptr;
    retry_ = false;
    ++recovery_epoch_;
    dog_cv_.notify_all();
    conn_cv_.notify_all();  // a recovery's connect wait ends now
  }
  if (dog_.joinable()) dog_.join();  // no event runs now that could start it again
  std::vector<zhandle_t*> close;
  {
    std::unique_lock lk(handle_mu_);
    if (zh_ != nullptr) close.push_back(zh_);
    close.insert(close.end(), dead_.begin(), dead_.end());
    zh_ = nullptr;
    dead_.clear();
  }
  for (zhandle_t* zh : close) zookeeper_close(zh);
  initialized_ = false;
}

int Tarvelzkcli::init(const std::string& host, int timeout_ms) {
  return Open(host, timeout_ms, false, nullptr);
}

void Tarvelzkcli::RetryInit() {
  std::lock_guard lk(conn_mu_);
  if (initialized_ || dog_stop_) return;
  retry_ = true;
  callback_only_ = false;
  const auto now = std::chrono::steady_clock::now();
  retry_at_ = now + backoff_.Failed(now);
  WakeRecoveryLocked();
}

int Tarvelzkcli::Open(const std::string& host, int timeout_ms, bool quiet,
                      const std::uint64_t* epoch) {
  if (initialized_) return 0;
  if (&host != &host_) host_ = host;
  timeout_ = timeout_ms;
  {
    std::lock_guard lk(conn_mu_);
    connected_ = false;
    lost_ = nullptr;
  }
  errno = 0;
  zhandle_t* zh = zookeeper_init2(host.c_str(), &Tarvelzkcli::Watcher, timeout_ms, nullptr, this, 0,
                                  &ZooLogLine);
  if (zh == nullptr) {
    const int err = errno != 0 ? errno : EINVAL;
    if (!quiet) {
      tarvel_log_error("Tarvelzkcli::init | zookeeper_init fail with err:%d, host:%s", err,
                       host.c_str());
    }
    return err;
  }
  {
    std::unique_lock lk(handle_mu_);
    zh_ = zh;
  }
  bool up;
  {
    std::unique_lock lk(conn_mu_);
    // A recovery's wait ends early when fini or Stop drops its plan.
    conn_cv_.wait_for(lk, tarvel_options().zk_connect_wait, [&] {
      return connected_ || (epoch != nullptr && (*epoch != recovery_epoch_ || dog_stop_));
    });
    up = connected_;
  }
  if (!up) {
    {
      std::unique_lock lk(handle_mu_);
      zh_ = nullptr;
    }
    zookeeper_close(zh);
    initialized_ = false;
    if (!quiet) {
      tarvel_log_error("Tarvelzkcli::init | wait zoo connected fail with err:%d, waitTime:%d",
                       ETIMEDOUT, static_cast<int>(tarvel_options().zk_connect_wait.count()));
    }
    return ETIMEDOUT;
  }
  ++session_epoch_;
  initialized_ = true;
  return 0;
}

int Tarvelzkcli::fini() {
  {
    // Ends a recovery that is planned; one under way is waited for below.
    std::lock_guard lk(conn_mu_);
    ++recovery_epoch_;
    retry_ = false;
    lost_ = nullptr;
    backoff_.Succeeded();
    conn_cv_.notify_all();  // a recovery's connect wait ends now
  }
  if (!initialized_) {
    // A recovery may be under way: waited for, and its plan dropped, so that none outlives fini.
    Quiesce();
    std::vector<zhandle_t*> close;
    {
      std::unique_lock lk(handle_mu_);
      if (zh_ != nullptr && !initialized_) {
        close.push_back(zh_);
        zh_ = nullptr;
      }
      close.insert(close.end(), dead_.begin(), dead_.end());
      dead_.clear();
    }
    {
      std::lock_guard lk(conn_mu_);
      ++recovery_epoch_;
      retry_ = false;
      lost_ = nullptr;
    }
    for (zhandle_t* d : close) zookeeper_close(d);
    const bool now_up = initialized_;
    Reopen();
    if (!now_up) {
      tarvel_log_error("Tarvelzkcli::fini | not initialize yet");
      return kTarvelNotStarted;
    }
  }
  Quiesce();
  std::vector<zhandle_t*> close;
  zhandle_t* zh;
  {
    std::unique_lock lk(handle_mu_);
    zh = zh_;
    zh_ = nullptr;
    close.swap(dead_);
    initialized_ = false;
  }
  {
    std::lock_guard lk(conn_mu_);
    ++recovery_epoch_;
    retry_ = false;
    lost_ = nullptr;
  }
  for (zhandle_t* d : close) zookeeper_close(d);
  const int rc = zh != nullptr ? zookeeper_close(zh) : 0;
  {
    std::lock_guard lk(watch_mu_);
    data_watches_.clear();
    child_watches_.clear();
  }
  Reopen();
  return rc;
}

int Tarvelzkcli::createNode(const std::string& path, const char* value, int length,
                            std::string& created) {
  std::shared_lock lk(handle_mu_);
  if (!initialized_ || zh_ == nullptr) return kTarvelNotStarted;
  // The created name is the path and a 10-digit sequence number.
  std::string buf(path.size() + 32, '\0');
  const int rc =
      zoo_create(zh_, path.c_str(), value, value != nullptr ? length : -1, &ZOO_OPEN_ACL_UNSAFE,
                 ZOO_EPHEMERAL | ZOO_SEQUENCE, buf.data(), static_cast<int>(buf.size()));
  if (rc == ZNODEEXISTS) {
    created.clear();
    return 0;
  }
  if (rc != ZOK) {
    tarvel_log_error("Tarvelzkcli::createNode | zoo create node fail with err:%d, nodePath:%s", rc,
                     path.c_str());
    return rc;
  }
  created.assign(buf.c_str());
  return 0;
}

int Tarvelzkcli::deleteNode(const std::string& path, int version) {
  std::shared_lock lk(handle_mu_);
  if (!initialized_ || zh_ == nullptr) return kTarvelNotStarted;
  const int rc = zoo_delete(zh_, path.c_str(), version);
  if (rc == ZOK || rc == ZNONODE) return 0;
  tarvel_log_error("Tarvelzkcli::deleteNode | zoo delete node fail with err:%d, nodePath:%s", rc,
                   path.c_str());
  return rc;
}

int Tarvelzkcli::getNodeVal(const std::string& path, char* buf, int* length, bool watch) {
  std::shared_lock lk(handle_mu_);
  if (!initialized_ || zh_ == nullptr) return kTarvelNotStarted;
  if (buf == nullptr || length == nullptr) return kTarvelBadArgument;
  Stat st{};
  const int rc = zoo_get(zh_, path.c_str(), watch ? 1 : 0, buf, length, &st);
  if (rc != ZOK) {
    tarvel_log_error("Tarvelzkcli::getNodeVal | zoo get node fail with err:%d, nodePath:%s", rc,
                     path.c_str());
    return rc;
  }
  if (*length < 0) *length = 0;  // a node without data
  if (st.dataLength != *length && *length > 0) {
    *length = st.dataLength;
    tarvel_log_warning("Tarvelzkcli::getNodeVal | zoo get node fail with %d, nodePath:%s",
                       kTarvelBufferSmall, path.c_str());
    return kTarvelBufferSmall;
  }
  return 0;
}

int Tarvelzkcli::getChildren(const std::string& path, std::vector<std::string>& out, bool watch) {
  std::shared_lock lk(handle_mu_);
  if (!initialized_ || zh_ == nullptr) return kTarvelNotStarted;
  String_vector children{};
  const int rc = zoo_get_children(zh_, path.c_str(), watch ? 1 : 0, &children);
  if (rc != ZOK) {
    tarvel_log_error("Tarvelzkcli::getChildren | zoo get children fail with err:%d, nodePath:%s",
                     rc, path.c_str());
    return rc;
  }
  out.clear();
  auto add = [&](const std::string& name) {
    for (const std::string& have : out) {
      if (have == name) return false;
    }
    out.push_back(name);
    return true;
  };
  for (int i = 0; i < children.count; ++i) {
    const std::string child = children.data[i];
    if (child.size() > 10) {
      const std::string name = child.substr(0, child.size() - 10);
      if (add(name)) {
        tarvel_log_info("Tarvelzkcli::getChildren | zoo child:%s, nodePath:%s", name.c_str(),
                        path.c_str());
      }
    } else {
      add(child);
      tarvel_log_warning("Tarvelzkcli::getChildren | invalid ZOO_SEQUENCE child:%s, nodePath:%s",
                         child.c_str(), path.c_str());
    }
  }
  deallocate_String_vector(&children);
  return 0;
}

int Tarvelzkcli::setWatcher(const char* path, int kind, TarvelWatchFn callback, void* context) {
  if ((kind == 0 || kind == 1) && (path == nullptr || *path == '\0')) return kTarvelBadArgument;
  std::lock_guard lk(watch_mu_);
  if (kind == 0 || kind == 1) {
    auto& table = kind == 0 ? data_watches_ : child_watches_;
    if (callback != nullptr) {
      table[path] = {callback, context};
    } else {
      table.erase(path);
    }
  } else if (kind == 2) {
    session_cb_ = callback;
    session_ctx_ = context;
  }
  return 0;
}

int Tarvelzkcli::eventWait(int ms) {
  std::unique_lock lk(conn_mu_);
  if (ms <= 0) {
    conn_cv_.wait(lk);
    return 0;
  }
  if (conn_cv_.wait_for(lk, std::chrono::milliseconds(ms)) == std::cv_status::timeout) {
    tarvel_log_error("Tarvelzkcli::eventWait | condition timedwait fail with err:%d", ETIMEDOUT);
    return ETIMEDOUT;
  }
  return 0;
}

std::optional<std::pair<std::int64_t, std::string>> TEST_Peer::SessionCredentials(
    const Tarvelzkcli& c) {
  std::shared_lock lk(c.handle_mu_);
  if (c.zh_ == nullptr) return std::nullopt;
  const clientid_t* id = zoo_client_id(c.zh_);
  if (id == nullptr) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(id->client_id),
                        std::string(id->passwd, sizeof id->passwd));
}

void Tarvelzkcli::Watcher(zhandle_t* zh, int type, int state, const char* path, void* context) {
  auto* self = static_cast<Tarvelzkcli*>(context);
  if (self == nullptr || self->magic_ != kMagic) return;
  const bool session_up = type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE;
  {
    std::lock_guard lk(self->events_mu_);
    // While closing, only the connection signal passes (a re-initialisation may wait for it).
    if (self->closing_ && !session_up) return;
    ++self->in_flight_;
  }
  self->OnEvent(zh, type, state, path);
  std::lock_guard lk(self->events_mu_);
  --self->in_flight_;
  self->events_cv_.notify_all();  // under the lock: the client may be destroyed right after
}

void Tarvelzkcli::OnEvent(zhandle_t* zh, int type, int state, const char* path) {
  tarvel_log_info("Tarvelzkcli::watchHandler | update action, path:%s, type:%s, state:%s",
                  path != nullptr ? path : "", EventName(type), StateName(state));
  if (type == ZOO_SESSION_EVENT) {
    if (state == ZOO_CONNECTED_STATE) {
      std::lock_guard lk(conn_mu_);
      if (lost_ == zh) lost_ = nullptr;  // back within the session time-out
      if (!connected_) {
        connected_ = true;
        conn_cv_.notify_all();
      }
    } else if (state == ZOO_CONNECTING_STATE) {
      ConnectionLost(zh);
    } else if (state == ZOO_EXPIRED_SESSION_STATE) {
      SessionExpired(zh);
    }
    return;
  }
  if ((type != ZOO_CHANGED_EVENT && type != ZOO_CHILD_EVENT) || path == nullptr) return;
  {
    std::shared_lock lk(handle_mu_);
    if (zh != zh_) return;  // an event of an expired handle
  }
  TarvelWatchFn cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard lk(watch_mu_);
    auto& table = type == ZOO_CHANGED_EVENT ? data_watches_ : child_watches_;
    const auto it = table.find(path);
    if (it != table.end()) std::tie(cb, ctx) = it->second;
  }
  if (cb != nullptr) CallSafely(cb, path, type == ZOO_CHANGED_EVENT ? 0 : 1, ctx);
}

bool Tarvelzkcli::Recover(zhandle_t* lost, bool callback_only, std::uint64_t epoch) {
  if (lost != nullptr) {
    std::unique_lock lk(handle_mu_);
    if (lost != zh_ || zh_ == nullptr) return true;  // already handled, or closed by fini
    // The dead handle is closed by the recovery thread once this attempt is over, off its own
    // threads.
    dead_.push_back(zh_);
    zh_ = nullptr;
    initialized_ = false;
  }
  if (callback_only) {
    if (!initialized_) return false;  // lost again meanwhile: a new session is planned
  } else {
    {
      std::lock_guard lk(conn_mu_);
      connected_ = false;
    }
    const int rc = Open(host_, timeout_, true, &epoch);
    if (rc != 0) {
      std::lock_guard lk(conn_mu_);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_.NextWait());
      if (retry_log_.Admit("reinit", std::chrono::steady_clock::now()) >= 0) {
        tarvel_log_error(
            "Tarvelzkcli::watchHandler | zkclient reInitialize fail with err:%d, next try in "
            "%lld ms.",
            rc, static_cast<long long>(wait.count()));
      }
      return false;
    }
    for (const auto& [kind, left] : retry_log_.Clear()) {
      tarvel_log_error("Tarvelzkcli::watchHandler | %lld more reInitialize failures not logged.",
                       static_cast<long long>(left));
    }
    tarvel_log_critical("Tarvelzkcli::watchHandler | zkclient reInitialize success.");
  }
  // The session callback runs with no lock of the client held: it reads ZooKeeper, posts to the
  // centre and calls the application.
  TarvelWatchFn cb = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard wl(watch_mu_);
    cb = session_cb_;
    ctx = session_ctx_;
  }
  if (cb != nullptr) {
    const int r = CallSafely(cb, nullptr, 2, ctx);
    if (r != 0) {
      tarvel_log_error("Tarvelzkcli::watchHandler | sessionExpiredCb func fail with err:%d.", r);
      return false;
    }
  }
  return true;
}

void Tarvelzkcli::WakeRecoveryLocked() {
  if (!dog_.joinable()) {
    dog_stop_ = false;
    dog_ = std::thread(&Tarvelzkcli::Watchdog, this);
  }
  dog_cv_.notify_all();
}

void Tarvelzkcli::ConnectionLost(zhandle_t* zh) {
  std::shared_lock hl(handle_mu_);
  if (zh != zh_) return;
  const int ms = zoo_recv_timeout(zh);  // negotiated once connected
  if (ms <= 0) return;
  std::lock_guard lk(conn_mu_);
  if (!connected_ || lost_ == zh) return;  // no session yet, or armed already
  lost_ = zh;
  lost_ms_ = ms;
  lost_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  WakeRecoveryLocked();
}

void Tarvelzkcli::SessionExpired(zhandle_t* zh) {
  std::shared_lock hl(handle_mu_);
  if (zh != zh_) return;
  std::lock_guard lk(conn_mu_);
  lost_ = zh;
  lost_ms_ = 0;
  lost_deadline_ = std::chrono::steady_clock::now();
  WakeRecoveryLocked();
}

void Tarvelzkcli::Watchdog() {
  std::unique_lock lk(conn_mu_);
  while (!dog_stop_) {
    const auto now = std::chrono::steady_clock::now();
    const bool lost_due = lost_ != nullptr && now >= lost_deadline_;
    const bool retry_due = retry_ && now >= retry_at_;
    if (!lost_due && !retry_due) {
      if (lost_ == nullptr && !retry_) {
        dog_cv_.wait(lk);
      } else {
        auto until = lost_ != nullptr ? lost_deadline_ : retry_at_;
        if (retry_ && retry_at_ < until) until = retry_at_;
        dog_cv_.wait_until(lk, until);
      }
      continue;
    }
    zhandle_t* zh = nullptr;
    bool callback_only = false;
    const int ms = lost_ms_;
    if (lost_due) {
      zh = lost_;
      lost_ = nullptr;
      retry_ = false;  // a new session is made now in any case
    } else {
      retry_ = false;
      callback_only = callback_only_;
    }
    const std::uint64_t epoch = recovery_epoch_;
    lk.unlock();
    bool run;
    {
      std::lock_guard el(events_mu_);
      run = !closing_;  // fini or the destructor waits for it like for an event
      if (run) ++in_flight_;
    }
    if (run) {
      {
        std::lock_guard cl(conn_mu_);
        run = epoch == recovery_epoch_;  // fini came in between: nothing more to do
      }
    } else {
      lk.lock();
      continue;
    }
    if (run) {
      if (zh != nullptr && ms > 0) {
        tarvel_log_warning(
            "Tarvelzkcli::watchHandler | connection lost for the session time-out of %d ms: "
            "session taken as expired",
            ms);
      }
      const bool done = Recover(zh, callback_only, epoch);
      {
        std::lock_guard cl(conn_mu_);
        // Planned also while a loss of the new session is pending: a reconnection within the
        // session keeps it, and nothing else would run the callback again.
        if (epoch == recovery_epoch_) {
          if (done) {
            backoff_.Succeeded();
          } else {
            retry_ = true;
            callback_only_ = initialized_.load();
            const auto failed_at = std::chrono::steady_clock::now();
            retry_at_ = failed_at + backoff_.Failed(failed_at);
          }
        }
      }
    }
    // Handles retired by this attempt (or by earlier ones) are closed here, off their threads.
    std::vector<zhandle_t*> close;
    {
      std::unique_lock hl(handle_mu_);
      close.swap(dead_);
    }
    for (zhandle_t* d : close) zookeeper_close(d);
    {
      std::lock_guard el(events_mu_);
      --in_flight_;
      events_cv_.notify_all();
    }
    lk.lock();
  }
}

}  // namespace tarvel
