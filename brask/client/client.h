#pragma once
// Client: the client side of the framework's RPC. One per outbound configuration, shared by all
// the tasks of the component that made it. NewClient reads the client's settings (the section
// named by the client, "sfc" for an empty name, and the sections "log" and "trace") once, builds
// its discovery manager (configuration modes 1 and 2), the client's own file logger, switches
// tracing (process-wide), and builds the balancing front with its connection pool and idle
// cleaner. Calls are made through a Caller (caller.h).
//
//   auto c = NewClient("echo-client", kCfgNative, {utils::WithCfgName("client.toml")});
//   auto conn = (*c)->GetConn(LBParams().WithSvc("echo").WithName("echo").WithNBest(1));
//
// Thread-safety: after NewClient every operation may run on any number of tasks at once; Cfg is
// replaced atomically by SetCfg/SetCfgWithOption (a call sees the old or the new configuration).
// DestroyClient runs once, after the last call: it stops the client's tasks and connections and
// its log writer (a logger shared with another component of the process is left running).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "brask/client/balancer.h"
#include "brask/client/circuit.h"
#include "brask/client/conn_pool.h"
#include "brask/client/load_balance.h"
#include "brask/utils/config.h"

namespace brask::utils {
class FindManger;
class Logger;
}  // namespace brask::utils

namespace brask::client {

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // (test-node flag and connection) for a balanced lookup.
  base::Result<ConnPick> GetConn(LBParams& p);
  // With a deadline the lookup ends by it and its dials get at most the time left.
  base::Result<SFConn> GetConnWithHandle(const std::string& handle,
                                         connPool::Deadline deadline = std::nullopt);
  base::Result<SFConn> GetConnWithAddr(const std::string& addr, const std::string& log_id,
                                       connPool::Deadline deadline = std::nullopt);

  // A new configuration from NewCfg(mode, opt); on failure the current one stays.
  base::Status SetCfgWithOption(int mode, std::shared_ptr<utils::CfgOption> opt);
  // A new configuration from GenNewCfg of `cfg`; on failure the current one stays.
  base::Status SetCfg(const utils::Configure& cfg, std::shared_ptr<utils::CfgOption> opt);
  std::shared_ptr<utils::Configure> Cfg() const;

  // One-shot call feedback to the balancer (the top-K mode takes it): the answer's "vcpu".
  void updateLb(const std::string& svc, const std::string& addr, const std::string& vcpu,
                int32_t code, bool failed, int64_t dur_ns);

  // Protects calls to (svc, op) made with CallWrapper/CallCtx: settings and fallback from the
  // options (0 takes the defaults); every breaker of the client starts afresh. No error.
  base::Status ConfigureHystrix(const std::string& svc, const std::string& op,
                                const std::vector<braskOpt>& opts);
  Circuit& circuit() { return circuit_; }

  const std::string& name() const { return name_; }
  const std::shared_ptr<utils::Logger>& Log() const { return log_; }
  loadBalance& lb() { return *lb_; }
  int mode() const { return lb_->mode(); }

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(const std::string& name, int mode,
                                                         std::vector<utils::CfgOpt> opts,
                                                         base::Clock& clock);
  friend void DestroyClient(Client& c);
  explicit Client(base::Clock& clock) : clock_(&clock), circuit_(clock) {}
  base::Status BuildLB();
  base::Status SetUpTracing();

  std::string name_;
  std::shared_ptr<utils::Logger> log_;
  bool owns_log_ = false;  // false: the logger is another component's, which stops it
  std::unique_ptr<loadBalance> lb_;
  std::shared_ptr<utils::FindManger> fm_;  // absent in native mode
  std::shared_ptr<utils::CfgOption> opt_;
  base::Clock* clock_;  // the breakers' and the top-K balancer's; not owned
  Circuit circuit_;
  mutable std::mutex cfg_mu_;
  std::shared_ptr<utils::Configure> cfg_;  // guarded by cfg_mu_
  std::once_flag destroyed_;
};

// Builds a client; on failure no client and the first failure in the order of the steps. In
// configuration modes 1 (centre) and 2 (custom) the client makes a discovery manager of its own
// (NewPelkin of the options) through which it finds the services it calls; mode 1 also reads its
// configuration file from the centre through it. The clock drives the breakers' windows and the
// top-K balancer's probes and windows; it outlives the client.
base::Result<std::shared_ptr<Client>> NewClient(const std::string& name, int mode,
                                                std::vector<utils::CfgOpt> opts,
                                                base::Clock& clock = base::Clock::Real());
// Stops the client's idle cleaner and connection pool (its fill tasks and connections), destroys
// its discovery manager's storage, then stops its log writer. Idempotent.
void DestroyClient(Client& c);

// A new random (version 4) UUID in its canonical 36-character form.
std::string NewUuid();

}  // namespace brask::client
