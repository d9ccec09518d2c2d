/*
 * Announces one engine instance in ZooKeeper as an ephemeral node per sub-router type and keeps
 * those nodes present. Init opens the session and then the Redis instance; Login needs that
 * session, writes the nodes and starts the watch task, which at each interval replaces a lost
 * session and re-creates nodes that are gone. Upadate rewrites the counts in the nodes, and
 * LoginOut ends the watch task before it deletes them. op_mu_ lets one of Login, Upadate and
 * LoginOut run at a time. conn_mu_ guards the session pointer, which the watch task may swap while
 * others use the old session.
 */
#include "brask/engine_lb/lb_client/lb_client.h"

#include <zookeeper/zookeeper.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stop_token>

#include "base/stop_bound.h"
#include "lb_client.pb.h"
#include "pelkin/storage/zookeeper/client_log.h"

namespace brask::engine_lb::lb_client {

using base::Result;
using base::Status;

// The function-local static is built once, on first use, so the returned reference stays valid
// between calls.
const Status& ErrZkListNull() {
  static const Status s("zklist is null");
  return s;
}
const Status& ErrRouterTypeNull() {
  static const Status s("routerType is null");
  return s;
}
const Status& ErrSubRouterTypeNull() {
  static const Status s("subrouterType is null");
  return s;
}
const Status& ErrRedisHostNull() {
  static const Status s("redishost is null");
  return s;
}

// Each option is a closure holding its own copy of the value. Init applies them in the order
// given, so of two options for one field the later wins.
LbCfgOpt WithLbStrategy(int v) {
  return [v](LbCfgOption& o) { o.LbStrategy = v; };
}
LbCfgOpt WithZkList(std::vector<std::string> v) {
  return [v](LbCfgOption& o) { o.ZkServerList = v; };
}
LbCfgOpt WithRoot(std::string v) {
  return [v](LbCfgOption& o) { o.Root = v; };
}
LbCfgOpt WithRouterType(std::string v) {
  return [v](LbCfgOption& o) { o.RouterType = v; };
}
LbCfgOpt WithSubRouterTypes(std::vector<std::string> v) {
  return [v](LbCfgOption& o) { o.SubRouterTypes = v; };
}
LbCfgOpt WithRedisHost(std::string v) {
  return [v](LbCfgOption& o) { o.RedisHost = v; };
}
LbCfgOpt WithRedisPassword(std::string v) {
  return [v](LbCfgOption& o) { o.RedisPasswd = v; };
}
LbCfgOpt WithRedisDb(int v) {
  return [v](LbCfgOption& o) { o.Db = v; };
}
// Handed to Redis as given; unlike the idle settings, Init puts no default in its place.
LbCfgOpt WithRedisMaxActive(int v) {
  return [v](LbCfgOption& o) { o.MaxActive = v; };
}
// A value below 1 becomes 10 in Init.
LbCfgOpt WithRedisMaxIdle(int v) {
  return [v](LbCfgOption& o) { o.MaxIdle = v; };
}
// Anything under one nanosecond becomes 3600 s in Init.
LbCfgOpt WithRedisIdleTimeOut(std::chrono::nanoseconds v) {
  return [v](LbCfgOption& o) { o.IdleTimeOut = v; };
}

namespace {

// Console lines: "<nanoseconds> [<Level>] <message>", one write each.
void Console(const char* level, const std::string& msg) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string line = std::to_string(ns) + " [" + level + "] " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed per line, so that the line shows at once even when stdout is a file or a pipe.
  std::fflush(stdout);
}

// Drops every slash, so that a configured name is exactly one path component: "/a/b/" becomes
// "ab".
std::string Strip(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '/') out += c;
  return out;
}

// "/" + root joined with rest, cleaned: no duplicate, trailing, "." or ".." components.
std::string CleanAbs(const std::string& root, const std::string& rest) {
  // Both arguments feed one list, so a ".." in rest can remove a component of root. Root
  // "/x/../y/" with rest "z" gives x, then nothing, then y, then z: "/y/z".
  std::vector<std::string> parts;
  auto add = [&](const std::string& s) {
    size_t i = 0;
    // At i == s.size() one last empty piece is taken and dropped; i then becomes size + 1 and the
    // loop ends, also for an empty string.
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      std::string p = s.substr(i, j - i);
      if (p == "..") {
        // At the top ".." does nothing, so the result is still an absolute path.
        if (!parts.empty()) parts.pop_back();
      } else if (!p.empty() && p != ".") {
        parts.push_back(p);
      }
      i = j + 1;
    }
  };
  add(root);
  add(rest);
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

ACL_vector* OpenAcl() { return &ZOO_OPEN_ACL_UNSAFE; }  // world:anyone, all permissions (31)

}  // namespace

// One ZooKeeper session. The handle's watcher keeps the state; operations wait for a session
// for at most the session time-out. Lock: mu_ guards state_.
class ZkConn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;  // the zero value: none
  static Result<std::shared_ptr<ZkConn>> Open(const std::vector<std::string>& servers,
                                              std::chrono::nanoseconds timeout) {
    // The object must be on the heap before the handle is made: the client keeps c.get() as the
    // watcher's context and may call Watcher from its own thread before zh_ is assigned.
    auto c = std::shared_ptr<ZkConn>(new ZkConn(timeout));
    const std::string hosts = Join(servers, ",");
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    // Cleared first, so that a failure is not reported with an errno left by some earlier call.
    errno = 0;
    // Returns before a session exists; the client connects in the background and the first
    // operation waits for it in WaitSession. The null client id asks for a new session.
    c->zh_ = zookeeper_init2(hosts.c_str(), &ZkConn::Watcher, ms, nullptr, c.get(), 0,
                             c->client_log_.callback());
    if (!c->zh_) {
      const std::string why = errno ? std::strerror(errno) : "cannot open a session";
      Status st("zk: " + why + " (servers " + hosts + ")");
      Console("Error", "zk Connect error: " + st.text());
      return st;
    }
    return c;
  }

  ~ZkConn() {
    // Closing ends the session, and the server then removes its ephemeral nodes. The members are
    // still alive here, so callbacks made during the close find a valid lock and log.
    if (zh_) zookeeper_close(zh_);
  }

  // Asks the handle itself, not state_, so it needs no lock.
  int State() const { return zoo_state(zh_); }

  int64_t SessionId(std::string* passwd) const {
    const clientid_t* id = zoo_client_id(zh_);
    // The password is raw bytes that may contain zeros, so the whole array is copied by size and
    // not as a C string.
    if (passwd) passwd->assign(id->passwd, sizeof id->passwd);
    return id->client_id;
  }

  // Exists, Create and Delete wait for the session and the answer until deadline (at most the
  // session time-out from now) or until stop; then they give up with "operation timeout".
  Result<bool> Exists(const std::string& path, Deadline deadline = {}, std::stop_token stop = {}) {
    // Fixed once for both steps: time spent waiting for the session is taken from the time left
    // for the answer.
    deadline = Bound(deadline);
    if (Status st = WaitSession(deadline, stop); !st.ok()) return st;
    // The 0 sets no watch on the node; the watch task finds a missing node by asking again.
    const int rc =
        Await([&](void* hold) { return zoo_aexists(zh_, path.c_str(), 0, &ZkConn::OnStat, hold); },
              deadline, stop);
    if (rc == ZOK) return true;
    // A missing node is an answer, not an error; callers rely on telling the two apart.
    if (rc == ZNONODE) return false;
    return Fail("exists", path, rc);
  }

  Status Create(const std::string& path, const std::string& data, int flags, Deadline deadline = {},
                std::stop_token stop = {}) {
    deadline = Bound(deadline);
    if (Status st = WaitSession(deadline, stop); !st.ok()) return st;
    const int rc = Await(
        [&](void* hold) {
          // The length is passed because an encoded report may contain zero bytes.
          return zoo_acreate(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                             OpenAcl(), flags, &ZkConn::OnString, hold);
        },
        deadline, stop);
    return rc == ZOK ? Status() : Fail("create", path, rc);
  }

  Status Delete(const std::string& path, Deadline deadline = {}, std::stop_token stop = {}) {
    deadline = Bound(deadline);
    if (Status st = WaitSession(deadline, stop); !st.ok()) return st;
    // Version -1 deletes the node whatever its version.
    const int rc =
        Await([&](void* hold) { return zoo_adelete(zh_, path.c_str(), -1, &ZkConn::OnVoid, hold); },
              deadline, stop);
    return rc == ZOK ? Status() : Fail("delete", path, rc);
  }

  Result<std::string> Get(const std::string& path) {
    // The bound covers only the wait for the session; the synchronous call after it takes neither
    // a deadline nor a stop.
    if (Status st = WaitSession(Bound({}), {}); !st.ok()) return st;
    std::string buf(1 << 20, '\0');  // the largest node ZooKeeper keeps
    int len = static_cast<int>(buf.size());
    const int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, nullptr);
    if (rc != ZOK) return Fail("get", path, rc);
    // The client reports -1 for a node without data, which becomes an empty string.
    buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
    return buf;
  }

  Status Set(const std::string& path, const std::string& data) {
    if (Status st = WaitSession(Bound({}), {}); !st.ok()) return st;
    // Version -1 overwrites whatever is there, so the last writer wins.
    const int rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    return rc == ZOK ? Status() : Fail("set", path, rc);
  }

 private:
  explicit ZkConn(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  static void Watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<ZkConn*>(ctx);
    // Runs on the client's thread. The state changes under the lock, so a waiter between its check
    // and its sleep cannot miss the notification.
    std::lock_guard lk(self->mu_);
    self->state_ = state;
    self->cv_.notify_all();
  }

  // The given deadline, but at most the session time-out from now.
  Deadline Bound(Deadline d) const {
    const Deadline own = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
    // With a time-out of 10 s, a deadline 3 s away stays, one 60 s away becomes 10 s, and the zero
    // value becomes 10 s.
    return d == Deadline{} || own < d ? own : d;
  }

  // Waits until the session exists, it has expired, the deadline or the stop.
  Status WaitSession(Deadline deadline, std::stop_token stop) {
    std::unique_lock lk(mu_);
    // An expired session or failed authentication is final for this handle, so both end the wait
    // at once instead of using up the deadline.
    cv_.wait_until(lk, stop, deadline, [&] {
      return state_ == ZOO_CONNECTED_STATE || state_ == ZOO_EXPIRED_SESSION_STATE ||
             state_ == ZOO_AUTH_FAILED_STATE;
    });
    // Tested first: a session that is there counts even if the deadline or the stop came at the
    // same moment.
    if (state_ == ZOO_CONNECTED_STATE) return Status();
    if (state_ == ZOO_EXPIRED_SESSION_STATE) return Status("zk: session expired");
    if (state_ == ZOO_AUTH_FAILED_STATE) return Status("zk: authentication failed");
    if (stop.stop_requested()) return Status("zk: stopped");
    return Status(
        "zk: no session within " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()) +
        "ms");
  }

  // One asynchronous request: start(hold) hands hold to the C client as the completion's data;
  // the completion owns it from then on, so an answer that comes after we stopped waiting
  // finds live state. The client calls every completion, at the latest when the handle closes.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int rc = ZOK;       // guarded by mu
  };
  // Runs once per queued request. It deletes only its own reference: a waiter still in Await holds
  // another, and if the waiter has left, the Pending is freed here.
  static void Finish(int rc, const void* data) {
    auto* hold = static_cast<std::shared_ptr<Pending>*>(const_cast<void*>(data));
    {
      std::lock_guard lk((*hold)->mu);
      (*hold)->rc = rc;
      (*hold)->done = true;
    }
    (*hold)->cv.notify_all();
    delete hold;
  }
  // The client has one completion type per kind of request; all three pass on the result code and
  // drop the rest.
  static void OnStat(int rc, const struct Stat*, const void* data) { Finish(rc, data); }
  static void OnString(int rc, const char*, const void* data) { Finish(rc, data); }
  static void OnVoid(int rc, const void* data) { Finish(rc, data); }
  template <typename Start>
  static int Await(Start&& start, Deadline deadline, std::stop_token stop) {
    // Two references to one state: p for this waiter, hold for the completion.
    auto p = std::make_shared<Pending>();
    auto* hold = new std::shared_ptr<Pending>(p);
    const int rc = start(static_cast<void*>(hold));
    if (rc != ZOK) {
      // Refused before the completion was queued; after that the completion frees it.
      if (rc == ZBADARGUMENTS || rc == ZINVALIDSTATE) delete hold;
      return rc;
    }
    std::stop_callback on_stop(stop, [p] {  // before the lock: it may run here at once
      std::lock_guard g(p->mu);
      p->cv.notify_all();
    });
    // Declared after on_stop and therefore released before it. The destructor of on_stop waits for
    // a callback running on another thread, and that callback needs this mutex; the reverse order
    // could deadlock.
    std::unique_lock lk(p->mu);
    // The loop absorbs spurious wake-ups; the stop callback only wakes it, and the condition then
    // sees the stop.
    while (!p->done && !stop.stop_requested()) {
      if (p->cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    // An answer that arrived together with the time-out or the stop is still used. Giving up does
    // not withdraw the request: a create or delete may yet take effect on the server.
    return p->done ? p->rc : ZOPERATIONTIMEOUT;
  }

  // The ZooKeeper code becomes the status code, which callers compare with ZNODEEXISTS and
  // ZNONODE.
  static Status Fail(const char* op, const std::string& path, int rc) {
    return Status(std::string("zk: ") + op + " " + path + ": " + zerror(rc), rc);
  }

  const std::chrono::nanoseconds timeout_;
  // The C client's own lines for this handle, on the console: warnings and errors only, at most
  // one line per 10 s.
  pelkin::storage::zookeeper::ClientLog client_log_{
      [](pelkin::storage::zookeeper::ClientLog::Level l, const std::string& line) {
        Console(l == pelkin::storage::zookeeper::ClientLog::Level::kError ? "Error" : "Warn", line);
      }};
  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int state_ = 0;  // guarded by mu_; the last session state the watcher saw
};

LbClient::LbClient(std::chrono::milliseconds watch_interval) : watch_interval_(watch_interval) {}

// The task uses the other members, so it must end before they are destroyed.
LbClient::~LbClient() { StopWatch(); }

std::shared_ptr<ZkConn> LbClient::Conn() const {
  // Hands out a shared copy: the caller's session stays open through its operation even if
  // CheckOnce swaps conn_ meanwhile.
  std::lock_guard lk(conn_mu_);
  return conn_;
}

int64_t LbClient::SessionId(std::string* passwd) const {
  auto c = Conn();
  return c ? c->SessionId(passwd) : 0;
}

bool LbClient::Connected() const {
  auto c = Conn();
  return c && c->State() == ZOO_CONNECTED_STATE;
}

Status LbClient::Init(const std::vector<LbCfgOpt>& opts) {
  LbCfgOption o;
  for (const auto& f : opts) f(o);
  if (o.MaxIdle < 1) o.MaxIdle = 10;
  if (o.IdleTimeOut.count() < 1) o.IdleTimeOut = std::chrono::seconds(3600);
  if (o.ZkConnTimeOut.count() < 1) o.ZkConnTimeOut = std::chrono::seconds(10);
  // Stored before the checks, so opt_ holds these values, defaults included, even when Init
  // returns an error.
  opt_ = o;
  if (o.ZkServerList.empty()) return ErrZkListNull();
  if (o.RouterType.empty()) return ErrRouterTypeNull();
  if (o.SubRouterTypes.empty()) return ErrSubRouterTypeNull();
  opt_.RouterType = Strip(o.RouterType);
  // Root "/r" and router type "/a/b" give "/r/ab".
  router_abs_ = CleanAbs(o.Root, opt_.RouterType);
  subs_.clear();
  for (const auto& s : o.SubRouterTypes) subs_.push_back(Strip(s));

  // Success means a handle was made, not that a server was reached.
  auto zk = ZkConn::Open(o.ZkServerList, o.ZkConnTimeOut);
  if (!zk.ok()) return zk.status();
  {
    std::lock_guard lk(conn_mu_);
    conn_ = *zk;
  }
  // The session is already in place when this error is returned; only Redis is left unset.
  if (o.RedisHost.empty()) return ErrRedisHostNull();
  auto r = strovik::NewRedisInst(o.RedisHost, o.RedisPasswd, o.MaxIdle, o.MaxActive, o.Db,
                                 o.IdleTimeOut);
  if (!r.ok()) return r.status();
  redis_ = *r;
  return Status();
}

// Creates the path from the top down, since ZooKeeper needs the parent first: "/a/b" makes "/a",
// then "/a/b". Each level gets the same data and flags, so flags must not be ephemeral for a path
// of several levels: an ephemeral node cannot have children.
Status LbClient::CreateR(const std::string& dir, const std::string& data, int flags,
                         std::stop_token stop) {
  auto zk = Conn();
  if (!zk) return Status("zk: not initialised");
  // Without this a leading slash would give an empty first component.
  std::string rest = dir.empty() || dir[0] != '/' ? dir : dir.substr(1);
  std::string path;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    path += "/" + rest.substr(i, j - i);
    i = j + 1;
    // The empty deadline gives each request a full session time-out of its own, so a deep path may
    // take several.
    auto exists = zk->Exists(path, {}, stop);
    if (!exists.ok()) return exists.status();
    if (*exists) continue;
    Status st = zk->Create(path, data, flags, {}, stop);
    if (!st.ok() && st.code() != ZNODEEXISTS) return st;  // made by another server meanwhile: fine
  }
  return Status();
}

Status LbClient::CreateAlive(ZkConn& zk, const std::string& sub, const std::string& svc,
                             const std::string& data, std::stop_token stop) {
  if (Status st = CreateR(router_abs_, "", 0, stop); !st.ok()) return st;
  const std::string sub_path = router_abs_ + "/" + sub;
  auto exists = zk.Exists(sub_path, {}, stop);
  if (!exists.ok()) return exists.status();
  // An existing sub-router node keeps its strategy; the configured one is written only on
  // creation. Strategy 2 is stored as {"lb_strategy":"2"}, the number as a string.
  if (!*exists) {
    const std::string value = "{\"lb_strategy\":\"" + std::to_string(opt_.LbStrategy) + "\"}";
    Status st = zk.Create(sub_path, value, 0, {}, stop);
    if (!st.ok() && st.code() != ZNODEEXISTS) return st;
  }
  const std::string alive = sub_path + "/" + svc;
  exists = zk.Exists(alive, {}, stop);
  if (!exists.ok()) return exists.status();
  // A node left by an earlier session would vanish when that session ends, so it is replaced by
  // one that belongs to this session. ZNONODE means it vanished in between, which is just as good.
  if (*exists) {
    if (Status st = zk.Delete(alive, {}, stop); !st.ok() && st.code() != ZNONODE) return st;
  }
  return zk.Create(alive, data, ZOO_EPHEMERAL, {}, stop);
}

Status LbClient::Login(const std::string& svc, int32_t totalInst, int32_t idleInst,
                       int32_t bestInst, const std::map<std::string, std::string>& param) {
  std::lock_guard lk(op_mu_);
  if (!Conn()) return Status("zk: not initialised");
  StopWatch();  // a second login replaces the first one's task
  // Only a warning: the attempts below go ahead and wait for the session themselves.
  if (Conn()->State() != ZOO_CONNECTED_STATE) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.ZkConnTimeOut);
    Console("Warn", "zookeeper " + Join(opt_.ZkServerList, ",") +
                        " has no session yet: each of the 3 login attempts per sub-router type "
                        "waits up to " +
                        std::to_string(ms.count()) + "ms for one");
  }
  // Set before any node exists, so that after a login that failed halfway LoginOut still knows
  // which nodes to delete.
  engine_node_ = svc;
  lbClientPb::lbReport rep;
  rep.set_addr(svc);
  rep.set_totalinst(totalInst);
  rep.set_idleinst(idleInst);
  rep.set_bestinst(bestInst);
  for (const auto& [k, v] : param) (*rep.mutable_param())[k] = v;
  std::string data;
  if (!rep.SerializeToString(&data)) return Status("proto: cannot encode lbReport");
  for (const auto& sub : subs_) {
    Status st("zk: stopped");  // no attempt once the process stops
    // A repeated attempt can start over, because CreateAlive accepts existing parents and replaces
    // an existing node.
    for (int attempt = 0; attempt < 3 && !stop_.stop_requested(); ++attempt) {
      st = CreateAlive(*Conn(), sub, svc, data, stop_);
      if (st.ok()) break;
    }
    // Nodes already made for earlier sub-router types stay, and no watch task is started.
    if (!st.ok()) return st;
  }
  // The task gets its own copies. A node it re-creates carries the counts given to this login
  // until Upadate writes newer ones.
  watch_ = std::jthread([this, svc, data](std::stop_token stop) { Watch(stop, svc, data); });
  return Status();
}

Status LbClient::Upadate(int32_t totalInst, int32_t idleInst, int32_t bestInst) {
  std::lock_guard lk(op_mu_);
  if (engine_node_.empty()) return Status();  // not logged in: the paths would name the parents
  for (const auto& sub : subs_) {
    auto zk = Conn();
    const std::string path = router_abs_ + "/" + sub + "/" + engine_node_;
    // Read, change and write back, so the address and the parameters from the login survive. A
    // failure returns at once and leaves the later sub-router types as they were.
    auto raw = zk->Get(path);
    if (!raw.ok()) return raw.status();
    lbClientPb::lbReport rep;
    if (!rep.ParseFromString(*raw)) return Status("proto: cannot decode lbReport in " + path);
    rep.set_totalinst(totalInst);
    rep.set_idleinst(idleInst);
    rep.set_bestinst(bestInst);
    std::string data;
    if (!rep.SerializeToString(&data)) return Status("proto: cannot encode lbReport");
    if (Status st = zk->Set(path, data); !st.ok()) return st;
  }
  return Status();
}

Status LbClient::LoginOut() {
  // Bounded: at the stop nothing may hold the process up for long. Without a session nothing
  // can be deleted, and the ephemeral nodes go with the session anyway.
  const auto deadline = base::StopBound::Deadline(kLoginOutBound);
  // Login can hold this lock through several session time-outs, so the wait for it is bounded by
  // the same deadline as the deletes.
  std::unique_lock lk(op_mu_, deadline);
  if (!lk.owns_lock()) {
    const Status st("LoginOut given up: a zookeeper operation still runs");
    Console("Warn", st.text());
    return st;
  }
  StopWatch();  // no re-creation from here on: the nodes stay gone
  if (engine_node_.empty()) return Status();
  if (!Connected()) {
    const Status st("LoginOut skipped: zookeeper not connected");
    Console("Warn", st.text());
    return st;
  }
  for (const auto& sub : subs_) {
    const std::string path = router_abs_ + "/" + sub + "/" + engine_node_;
    Status st;
    // If a delete timed out here but was carried out on the server, the next attempt finds no node
    // and counts it as done.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto zk = Conn();
      // All attempts and sub-router types share the one deadline. No stop token is passed: one
      // already requested would end the wait at once.
      auto exists = zk->Exists(path, deadline);
      if (exists.ok() && !*exists) {
        st = Status();
        break;
      }
      st = exists.ok() ? zk->Delete(path, deadline) : exists.status();
      if (st.ok() || st.code() == ZNONODE) {
        st = Status();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!st.ok()) return st;
  }
  return Status();
}

void LbClient::StopWatch() {
  // Does nothing before the first login or after an earlier stop, so it may be called repeatedly.
  // Login and LoginOut join while holding op_mu_, so the watch task must never take that lock. The
  // join waits for a running check, whose ZooKeeper waits end early on the stop.
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
}

void LbClient::Watch(std::stop_token stop, std::string svc, std::string data) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(m);
      // The predicate stays false, so only the interval or a stop ends the wait. The first check
      // comes one interval after the login, which has just written the nodes.
      if (cv.wait_for(lk, stop, watch_interval_, [] { return false; })) return;
      // wait_for returns the predicate's value, false after a stop too, so the token has to be
      // asked.
      if (stop.stop_requested()) return;
    }
    CheckOnce(stop, svc, data);
  }
}

void LbClient::CheckOnce(std::stop_token stop, const std::string& svc, const std::string& data) {
  // An exception that left the thread's function would terminate the process, so it is logged and
  // the next interval tries again.
  try {
    bool healthy = false;
    try {
      auto reconnect = [&] {
        // Opened before the swap, so on failure the old connection stays in place. True means only
        // that a handle exists; the Exists below waits for its session.
        auto zk = ZkConn::Open(opt_.ZkServerList, opt_.ZkConnTimeOut);
        if (!zk.ok()) return false;
        std::lock_guard lk(conn_mu_);
        conn_ = *zk;  // the old session is closed when its last user lets go
        return true;
      };
      const int state = Conn()->State();
      if (state == ZOO_CONNECTED_STATE) {
        healthy = true;
      } else if (state == ZOO_NOTCONNECTED_STATE) {
        Console("Critical", "zk Disconnected");
        healthy = reconnect();
      } else if (state == ZOO_EXPIRED_SESSION_STATE) {
        Console("Critical", "zk session Expired");
        healthy = reconnect();
      } else if (state == ZOO_CONNECTING_STATE) {
        // The client is already retrying by itself, so the session is kept and this round is
        // skipped.
        Console("Critical", "zk Connecting");
      } else if (state == ZOO_AUTH_FAILED_STATE) {
        Console("Critical", "zk AuthFailed");
      }
    } catch (const std::exception& e) {
      Console("Error", std::string("occur panic,err is:") + e.what());
      healthy = false;
    }
    if (!healthy) {
      Console("Critical", "zk lost connect!!!");
      return;
    }
    for (const auto& sub : subs_) {
      // Fetched anew, because reconnect may just have replaced the session.
      auto zk = Conn();
      const std::string path = router_abs_ + "/" + sub + "/" + svc;
      auto exists = zk->Exists(path, {}, stop);
      // Only a definite "not there" leads to a create; a failed Exists says nothing about the
      // node. A node that is present is left alone, with the counts Upadate wrote.
      if (exists.ok() && !*exists)
        (void)zk->Create(path, data, ZOO_EPHEMERAL, {}, stop);  // next check retries
    }
  } catch (const std::exception& e) {
    Console("Error", std::string("occur panic,err is:") + e.what());
  }
}

}  // namespace brask::engine_lb::lb_client
