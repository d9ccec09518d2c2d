#pragma once
// brask/server/lbreport/lb_adapter.h: the server's first-generation load reporter, a thin layer
// over the engine load-balancer client that section lb switches on. While able is 0 every
// operation succeeds at once and touches nothing, so holders call it unconditionally.
//
// Login publishes under the adapter's own svc (the argument is ignored). The "bc" parameter (the
// boot configuration as JSON) goes out with its defaults text and the companion URL's password
// masked: the alive nodes are readable by anyone.
//
// Thread-safety: Init runs once on the start task; afterwards the adapter is read-only and the
// operations may be called from any thread (the client serialises them).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/format.h"
#include "base/status.h"
#include "brask/engine_lb/lb_client/lb_client.h"
#include "brask/server/session/session_report.h"

namespace brask::server {

class LbAdapter;
using LbAdapterCfgOpt = std::function<void(LbAdapter&)>;

class LbAdapter : public LbReporter {
 public:
  // client: the client to drive (tests); null makes an LbClient at Init.
  explicit LbAdapter(std::shared_ptr<engine_lb::lb_client::LbClienter> client = nullptr)
      : lc(std::move(client)) {}

  bool able() const override { return able_ != 0; }
  void SetAble(int v) { able_ = v; }
  // The process's stop, handed to the client that Init makes: a log-in still waiting for
  // ZooKeeper gives up when it is raised. Call before Init.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // Does nothing while able is 0. Otherwise applies opts and calls the client's Init.
  base::Status Init(const std::vector<LbAdapterCfgOpt>& opts);
  base::Status Login(const std::string& svc, int32_t totalInst, int32_t idleInst, int32_t bestInst,
                     const std::map<std::string, std::string>& param) override;
  base::Status Update(int32_t totalInst, int32_t idleInst, int32_t bestInst) override;
  base::Status LoginOut() override;

  // The record with its field names, the Redis password masked.
  base::Record Describe() const;

 private:
  friend LbAdapterCfgOpt WithLbAdapterSvc(std::string);
  friend LbAdapterCfgOpt WithLbAdapterStrategy(int);
  friend LbAdapterCfgOpt WithLbAdapterZkList(std::vector<std::string>);
  friend LbAdapterCfgOpt WithLbAdapterRoot(std::string);
  friend LbAdapterCfgOpt WithLbAdapterRouterType(std::string);
  friend LbAdapterCfgOpt WithLbAdapterSubRouterTypes(std::vector<std::string>);
  friend LbAdapterCfgOpt WithLbAdapterSRedisHost(std::string);
  friend LbAdapterCfgOpt WithLbAdapterSRedisPasswd(std::string);
  friend LbAdapterCfgOpt WithLbAdapterMaxActive(int);
  friend LbAdapterCfgOpt WithLbAdapterMaxIdle(int);
  friend LbAdapterCfgOpt WithLbAdapterDb(int);
  friend LbAdapterCfgOpt WithLbAdapterIdleTimeOut(std::chrono::nanoseconds);

  std::string svc;  // own IP and port joined by ":"
  int lbStrategy = 0;
  std::vector<std::string> zkList;
  std::string root;
  std::string routerType;
  std::vector<std::string> subRouterTypes;
  std::string redisHost;
  std::string redisPasswd;
  int maxActive = 0;
  int maxIdle = 0;
  int db = 0;
  std::chrono::nanoseconds idleTimeOut{0};
  int able_ = 0;
  std::stop_token stop_;
  std::shared_ptr<engine_lb::lb_client::LbClienter> lc;
};

LbAdapterCfgOpt WithLbAdapterSvc(std::string v);
LbAdapterCfgOpt WithLbAdapterStrategy(int v);
LbAdapterCfgOpt WithLbAdapterZkList(std::vector<std::string> v);
LbAdapterCfgOpt WithLbAdapterRoot(std::string v);
LbAdapterCfgOpt WithLbAdapterRouterType(std::string v);
LbAdapterCfgOpt WithLbAdapterSubRouterTypes(std::vector<std::string> v);
LbAdapterCfgOpt WithLbAdapterSRedisHost(std::string v);
LbAdapterCfgOpt WithLbAdapterSRedisPasswd(std::string v);
LbAdapterCfgOpt WithLbAdapterMaxActive(int v);
LbAdapterCfgOpt WithLbAdapterMaxIdle(int v);
LbAdapterCfgOpt WithLbAdapterDb(int v);
LbAdapterCfgOpt WithLbAdapterIdleTimeOut(std::chrono::nanoseconds v);

// A configuration value that must be a list of texts; "can't convert %v to string" names the
// first element that is not one.
base::Result<std::vector<std::string>> interface2stringslice(const toml::node* raw);

// The boot-configuration JSON of a log-in with its defaults text and the password of its
// companion URL masked; other text unchanged.
std::string MaskBcJson(const std::string& bc);

}  // namespace brask::server
