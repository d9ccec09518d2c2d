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
// Components of later work (load reporting, tracing, registration,
// deployment verification) are not in this build: each stays off by its own setting, and a
// configuration that switches one on stops the start with one line naming the switch.
//
// Thread-safety: Init runs on the start task alone; afterwards the ToolBox is not changed and
// is read without locks by the request tasks and the service. The ToolBox owns what it built
// (shared components are shared_ptr). Init blocks for the settle wait (1 s by default).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "brask/server/boot_config.h"
#include "brask/server/listener.h"
#include "brask/server/mulvo/mulvo_adapter.h"
#include "brask/server/rate_limiter.h"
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

// gRPC server limits, written by ToolBox::Init and read when the gRPC server is built.
struct GrpcOpt {
  uint32_t maxConcurrentStreams = 0;  // 0: no limit
  int64_t maxReceiveMessageSize = 4 << 20;
  int64_t maxSendMessageSize = 4 << 20;
  int32_t initialWindowSize = 0;      // 0: the transport's default
  int32_t initialConnWindowSize = 0;  // 0: the transport's default
  int64_t writeBufferSize = 2 << 20;
  int64_t readBufferSize = 0;
  std::chrono::milliseconds keepaliveTime{0};  // 0: keepalive not configured
  std::chrono::milliseconds keepaliveTimeout{0};
};
GrpcOpt& grpcOptInst();
// Connection (handshake) time-out of the gRPC server, seconds; 120 unless configured.
std::atomic<int64_t>& GRPCTIMEOUT();

// Deferred capacity tasks, run by Run after the service is registered. A failing task ends the
// process with its text. Thread-safe.
class FcDelay {
 public:
  void add(std::function<base::Status()> task);
  void exec();  // runs the tasks in order, on the caller's task
 private:
  std::shared_mutex mu_;
  std::vector<std::function<base::Status()>> tasks_;  // guarded by mu_
  bool announced_ = false;                            // guarded by mu_ (written under it)
};
FcDelay& fcDelay();

// Seams of ToolBox::Init for tests and embedding.
struct ToolBoxOptions {
  std::chrono::milliseconds settle_wait{1000};  // the fixed wait after load reporting v2
  base::Clock* clock = nullptr;                 // null: the real clock (sid ages, rate limiter)
};

class ToolBox {
 public:
  ToolBox() = default;
  ToolBox(const ToolBox&) = delete;
  ToolBox& operator=(const ToolBox&) = delete;
  ~ToolBox();

  // Builds the bundle; the error is the text that stops the start. Call once.
  base::Status Init(const BootConfig& bc, const ToolBoxOptions& options = {});

  std::shared_ptr<SessionManager> Cache;  // section fc, router "sessionManager"; else null
  std::shared_ptr<QpsLimiter> Qps;        // section fc, router "qpsLimiter"; else null
  std::shared_ptr<brask::utils::Configure> Cfg;
  std::shared_ptr<brask::utils::Logger> Log;
  std::unique_ptr<VopraSidGenerator> sid;
  // Metrics reporting (section mulvo); always present, a no-op when the section switches it off.
  std::shared_ptr<MulvoAdapter> Monitor = std::make_shared<MulvoAdapter>();
  Net NetManager;
  BootConfig Bc;
  std::unique_ptr<Listener> lis;            // the socket the gRPC server serves on
  std::unique_ptr<RateLimiter> rateLimiter;  // null: every call is admitted
  std::shared_ptr<errCodeWindow> errWin;      // section metrics on; else null
  std::shared_ptr<delayWindow> delayWin;      // section metrics on; else null
  std::shared_ptr<VCpuManager> vCpuManager;   // "vcpu" = 1 in the service's section; else null
  int32_t capacity_max = 0;                  // "max" of section fc when on, else 0

  // Service section name (the boot configuration's Service).
  const std::string& svcsection() const { return Bc.CfgData.Service; }
};

}  // namespace brask::server
