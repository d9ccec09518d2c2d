#pragma once
// brask/server/toolbox.h: the per-service bundle of framework components.
//
// BraskServer::Run builds one ToolBox with Init(bc) and hands it to the service's
// UserInterface::Init and to the per-call pipeline. Init reads the service configuration
// section by section and builds, in order: configuration, logger, own address and listener,
// gRPC limits, load reporting (sections lb, lbv2), a fixed settle wait, the capacity component
// (section fc), the session-id generator, tracing, the metrics adapter (mulvo), the
// registration entry, metrics and windows, the rate limiter, the virtual-CPU estimate and the
// deployment verification (bvt).
//
// Thread-safety: Init runs on the start task alone; afterwards the ToolBox is not changed and
// is read without locks by the request tasks and the service (except the members that say
// otherwise). The ToolBox owns what it built (shared components are shared_ptr), including the
// server's own settings and registries: two ToolBoxes in one process share none of them. Init
// blocks for the settle wait (1 s by default).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "brask/server/boot_config.h"
#include "brask/server/closer.h"
#include "brask/server/internal/bvt/bvt.h"
#include "brask/server/listener.h"
#include "brask/server/mulvo/mulvo_adapter.h"
#include "brask/server/rate_limiter.h"
#include "brask/server/register/pelkin_adapter.h"
#include "brask/server/sid_generator.h"

namespace brask::utils {
class Configure;
class Logger;
}  // namespace brask::utils

namespace brask::server {

class SessionManager;
class QpsLimiter;
class errCodeWindow;
class delayWindow;
class VCpuManager;
class LbReporter;
class PendralReporter;

// The server's own address and listening port.
class Net {
 public:
  Net() = default;
  Net(std::string ip, int port) : ipStr(std::move(ip)), portInt(port) {}
  const std::string& GetIp() const { return ipStr; }
  int GetPort() const { return portInt; }
  std::string HostPort() const { return ipStr + ":" + std::to_string(portInt); }

 private:
  std::string ipStr;
  int portInt = 0;
};

// gRPC server settings, written by ToolBox::Init and read when the gRPC server is built.
struct GrpcOpt {
  int64_t connectionTimeout = 120;  // handshake time-out, seconds ("grpctimeout"), above 0
  // Streams one connection may have open at once ("maxstreams", 100); 0: no limit. Together
  // with the stream windows it bounds what one connection can make the process hold.
  uint32_t maxConcurrentStreams = 100;
  int64_t maxReceiveMessageSize = 4 << 20;
  int64_t maxSendMessageSize = 4 << 20;
  int32_t initialWindowSize = 0;      // 0: the transport's default
  int32_t initialConnWindowSize = 0;  // 0: the transport's default
  int64_t writeBufferSize = 2 << 20;
  int64_t readBufferSize = 0;
  std::chrono::milliseconds keepaliveTime{0};  // 0: keepalive not configured
  std::chrono::milliseconds keepaliveTimeout{0};
  // A connection without a call for this long is closed ("conn-idle", seconds, 600); 0: never.
  std::chrono::milliseconds idleTimeout{600000};
  // Request tasks that run call handlers ("calltasks"); as many calls more may wait for one.
  // 0 when the key is absent: DefaultCallTasks of section fc's "max".
  int64_t callTasks = 0;
};

// Deferred capacity tasks, run by Run after the service is registered. A failing task ends the
// process with its text. Thread-safe.
class FcDelay {
 public:
  void add(std::function<base::Status()> task);
  void exec();  // runs the tasks in order, on the caller's task
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::function<base::Status()>> tasks_;  // guarded by mu_
  bool announced_ = false;                            // guarded by mu_ (written under it)
};

class ToolBox;

// Seams of ToolBox::Init for tests and embedding.
struct ToolBoxOptions {
  // Step 9 with section lbv2 switched on: builds the second-generation reporter
  // (BuildPendralReporter of brask/server/lbreport/pendral_section.h; BraskServer::Run passes it).
  // Empty: such a start stops.
  std::function<base::Result<std::shared_ptr<PendralReporter>>(ToolBox&)> lbv2;
  std::chrono::milliseconds settle_wait{1000};  // the fixed wait after load reporting v2
  base::Clock* clock = nullptr;                 // null: the real clock (sid ages, rate limiter)
  const bvt::Env* bvt_env = nullptr;            // null: the centre, the command line, the network
};

class ToolBox {
 public:
  ToolBox();
  ToolBox(const ToolBox&) = delete;
  ToolBox& operator=(const ToolBox&) = delete;
  ~ToolBox();

  // Builds the bundle; the error is the text that stops the start. Call once.
  base::Status Init(const BootConfig& bc, const ToolBoxOptions& options = {});

  // Declared first, so destroyed last: the components below log through Log by a plain pointer,
  // and their tasks may still run while they are destroyed (a start that failed half-way).
  std::shared_ptr<brask::utils::Configure> Cfg;
  std::shared_ptr<brask::utils::Logger> Log;
  std::shared_ptr<SessionManager> Cache;  // section fc, router "sessionManager"; else null
  std::shared_ptr<QpsLimiter> Qps;        // section fc, router "qpsLimiter"; else null
  std::unique_ptr<VopraSidGenerator> sid;
  // Metrics reporting (section mulvo); always present, a no-op when the section switches it off.
  std::shared_ptr<MulvoAdapter> Monitor = std::make_shared<MulvoAdapter>();
  Net NetManager;
  BootConfig Bc;
  std::unique_ptr<Listener> lis;             // the socket the gRPC server serves on
  std::unique_ptr<RateLimiter> rateLimiter;  // null: every call is admitted
  std::shared_ptr<errCodeWindow> errWin;     // section metrics on; else null
  std::shared_ptr<delayWindow> delayWin;     // section metrics on; else null
  std::shared_ptr<VCpuManager> vCpuManager;  // "vcpu" = 1 in the service's section; else null
  int32_t capacity_max = 0;                  // "max" of section fc when on, else 0
  // Section bvt on and complete: the deployment verifier (built in step 18); else null.
  std::shared_ptr<bvt::Verifier> bvtVerifier;
  GrpcOpt grpcOpt;  // the service section's gRPC settings
  FcDelay fcDelay;  // deferred capacity tasks; thread-safe
  // The shutdown closers of this server's components; Run hands it to the signal task.
  // Thread-safe (see closer.h).
  const std::shared_ptr<CloserRegistry> closers;
  // The registration of this server's address (noted in step 14, made by Run after its self
  // check, removed by the closer "pelkin"). Thread-safe.
  const std::shared_ptr<pelkinAdapter> pelkinadapter;
  // Calls in the per-call pipeline right now; shared with the "metrics" admin command.
  const std::shared_ptr<std::atomic<int64_t>> callsInFlight;

  // Service section name (the boot configuration's Service).
  const std::string& svcsection() const { return Bc.CfgData.Service; }

 private:
  // The steps of Init, in order (the numbers of the class comment's list).
  base::Status InitConfig();
  base::Status InitLogger();
  base::Status InitListener();
  base::Result<int64_t> ReadServiceSettings();  // the registration switch, for step 14
  base::Status InitLoadReporting(const ToolBoxOptions& options);
  base::Status InitCapacity(base::Clock& clock);
  base::Status InitSidGenerator(base::Clock& clock);
  base::Status CheckLaterComponents(const base::Result<int64_t>& pelkin);
  base::Status InitMetrics();
  void InitRateLimiter(base::Clock& clock);
  base::Status InitVCpu(base::Clock& clock);
  base::Status InitVerification(const bvt::Env* env);
  void Both(const std::string& line);  // a line on standard error and in the log

  std::shared_ptr<LbReporter> lbReporter_;            // section lb (step 8); null when it is absent
  std::shared_ptr<PendralReporter> pendralReporter_;  // section lbv2 (step 9); off unless able
};

}  // namespace brask::server
