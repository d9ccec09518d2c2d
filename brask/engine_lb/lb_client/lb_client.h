#pragma once
// brask/engine_lb/lb_client/lb_client.h: first-generation load reporting through ZooKeeper.
//
// An engine server publishes one ephemeral alive node per sub-router type, named after its
// address and holding an lbReport message with its capacity counts:
//   /<root>/<routerType>                    persistent, empty (and every ancestor)
//   /<root>/<routerType>/<subRouterType>    persistent, {"lb_strategy":"<n>"}, made only if absent
//   .../<subRouterType>/<node name>         ephemeral, lbReport in binary form
// Every node carries the open access list (world:anyone, all permissions): other servers
// create under the same parents. Router and sub-router types lose every "/".
//
// Login creates the alive nodes (three attempts per sub-router type) and starts the watch task;
// Upadate rewrites the three counts; LoginOut stops the watch task and deletes the nodes. The
// watch task checks the connection every watch interval (5 s): a lost or expired session is
// replaced by a new connection, and a missing alive node is made again with the login data.
// When there is no session yet at Login, one line names the ensemble and the wait first.
// State lines of the watch task go to standard output as "<nanoseconds> [<Level>] <message>".
// A Redis instance is made from the settings and held; no Redis command is sent.
//
// Thread-safety: Login, Upadate and LoginOut may be called from any thread (they are serialised
// by op_mu_); the watch task runs beside them and may replace the connection (conn_mu_), which
// the operations then pick up. Operations block while the ZooKeeper session is being made, at
// most the session time-out per attempt; LoginOut is bounded as said there, and the watch task's
// requests end at its stop. The destructor stops the watch task and closes the
// session (the ephemeral nodes then go).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "brask/strovik/redis.h"

namespace brask::engine_lb::lb_client {

struct LbCfgOption {
  int LbStrategy = 0;                         // written into the sub-router node
  std::vector<std::string> ZkServerList;      // "host:port" each
  std::chrono::nanoseconds ZkConnTimeOut{0};  // session time-out; below 1: 10 s
  std::string Root;                           // root path word
  std::string RouterType;                     // one path component once stripped
  std::vector<std::string> SubRouterTypes;    // one alive node each
  std::string RedisHost;                      // "host:port"
  std::string RedisPasswd;                    // empty: no AUTH
  int MaxActive = 0;                          // 0: no limit
  int MaxIdle = 0;                            // below 1: 10
  int Db = 0;
  std::chrono::nanoseconds IdleTimeOut{0};  // below 1: 3600 s
};
using LbCfgOpt = std::function<void(LbCfgOption&)>;

LbCfgOpt WithLbStrategy(int v);
LbCfgOpt WithZkList(std::vector<std::string> v);
LbCfgOpt WithRoot(std::string v);
LbCfgOpt WithRouterType(std::string v);
LbCfgOpt WithSubRouterTypes(std::vector<std::string> v);
LbCfgOpt WithRedisHost(std::string v);
LbCfgOpt WithRedisPassword(std::string v);
LbCfgOpt WithRedisDb(int v);
LbCfgOpt WithRedisMaxActive(int v);
LbCfgOpt WithRedisMaxIdle(int v);
LbCfgOpt WithRedisIdleTimeOut(std::chrono::nanoseconds v);

const base::Status& ErrZkListNull();         // "zklist is null"
const base::Status& ErrRouterTypeNull();     // "routerType is null"
const base::Status& ErrSubRouterTypeNull();  // "subrouterType is null"
const base::Status& ErrRedisHostNull();      // "redishost is null"

class LbClienter {
 public:
  virtual ~LbClienter() = default;
  virtual base::Status Init(const std::vector<LbCfgOpt>& opts) = 0;
  virtual base::Status Login(const std::string& svc, int32_t totalInst, int32_t idleInst,
                             int32_t bestInst, const std::map<std::string, std::string>& param) = 0;
  virtual base::Status LoginOut() = 0;
  virtual base::Status Upadate(int32_t totalInst, int32_t idleInst, int32_t bestInst) = 0;
};

class ZkConn;  // one ZooKeeper session (lb_client.cc)

class LbClient : public LbClienter {
 public:
  explicit LbClient(std::chrono::milliseconds watch_interval = std::chrono::seconds(5));
  ~LbClient() override;
  LbClient(const LbClient&) = delete;
  LbClient& operator=(const LbClient&) = delete;

  // Applies the options and the defaults, checks them, opens the ZooKeeper session (made in
  // the background) and makes the Redis instance. Call once.
  base::Status Init(const std::vector<LbCfgOpt>& opts) override;
  // Raised when the process stops: a Login still waiting for ZooKeeper then gives up at once
  // ("zk: stopped") instead of making its attempts. Call before Login.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }
  // Publishes the alive nodes named svc and starts the watch task.
  base::Status Login(const std::string& svc, int32_t totalInst, int32_t idleInst, int32_t bestInst,
                     const std::map<std::string, std::string>& param) override;
  // Stops the watch task, then deletes the alive nodes; they stay gone. Before any Login:
  // nothing is touched. Bounded for the stop: at most kLoginOutBound, or the stop's shared
  // deadline (base::StopBound) when that comes first; without a session it gives up at once
  // ("LoginOut skipped: zookeeper not connected"), the ephemeral nodes going with the session.
  base::Status LoginOut() override;
  static constexpr std::chrono::milliseconds kLoginOutBound{3000};
  // Rewrites the three counts of every alive node (address and param stay). Before any Login:
  // nothing is touched.
  base::Status Upadate(int32_t totalInst, int32_t idleInst, int32_t bestInst) override;

  // Creates every missing node on the path dir with data and flags, open access list; gives up
  // when stop is raised.
  base::Status CreateR(const std::string& dir, const std::string& data, int flags,
                       std::stop_token stop = {});

  // What Init made of the settings (after Init, read-only).
  const LbCfgOption& LbOpt() const { return opt_; }
  const std::string& RouterTypeAbs() const { return router_abs_; }
  const std::vector<std::string>& SubRouterTypes() const { return subs_; }
  const std::shared_ptr<strovik::Redis>& RedisInst() const { return redis_; }
  // The current session's id and password (tests force an expiry with them); 0 before Init.
  int64_t SessionId(std::string* passwd = nullptr) const;
  // Whether the current handle has a session now.
  bool Connected() const;

 private:
  std::shared_ptr<ZkConn> Conn() const;
  base::Status CreateAlive(ZkConn& zk, const std::string& sub, const std::string& svc,
                           const std::string& data, std::stop_token stop);
  void StopWatch();
  void Watch(std::stop_token stop, std::string svc, std::string data);
  void CheckOnce(std::stop_token stop, const std::string& svc, const std::string& data);

  const std::chrono::milliseconds watch_interval_;
  LbCfgOption opt_;                        // written by Init only
  std::string router_abs_;                 // written by Init only
  std::vector<std::string> subs_;          // written by Init only
  std::shared_ptr<strovik::Redis> redis_;  // written by Init only
  std::stop_token stop_;                   // written by SetStop only; ends Login's waits

  mutable std::mutex conn_mu_;
  std::shared_ptr<ZkConn> conn_;  // guarded by conn_mu_; replaced by the watch task

  std::timed_mutex op_mu_;   // serialises Login, Upadate and LoginOut
  std::string engine_node_;  // guarded by op_mu_; the name given to the last Login
  std::jthread watch_;       // guarded by op_mu_; the watch task while logged in
};

}  // namespace brask::engine_lb::lb_client
