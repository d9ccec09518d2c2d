#pragma once
// Section fc: reads the capacity settings of the service configuration once at start and builds
// the capacity component: the session manager (router "sessionManager"), the QPS limiter
// (router "qpsLimiter") or nothing (fc off, or any other router text).
// The caller (ToolBox construction) registers what it gets back: `start` among the deferred
// capacity tasks, `closeout` as a closer under `closer_handle` at priority kCloserPriority.
// Runs on the start task only; not thread-safe. Blocks only for what the QPS limiter's log-in does.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "brask/server/session/session_report.h"

namespace brask::utils {
class Configure;
class Logger;
}  // namespace brask::utils

namespace brask::server {

class SessionManager;
class QpsLimiter;

// Ends the process after a fatal condition (the text says why). Tests inject their own.
using FatalFn = std::function<void(const std::string& text)>;

// What step 10 is given besides the configuration and the logger.
struct CapacityDeps {
  ReportIdentity bc;                            // from the boot configuration
  std::shared_ptr<LbReporter> reporter;         // v1 load reporting; null: off
  std::shared_ptr<PendralReporter> reporterv2;  // v2 load reporting; null: off
  base::Clock* clock = nullptr;                 // null: the real clock; not owned
  FatalFn fatal;                                // empty: log, print and end the process
  std::stop_token stop;  // the process's stop: a log-in that it cuts short is not fatal
};

struct Capacity {
  static constexpr const char* kCloserPriority = "__0";

  std::shared_ptr<SessionManager>
      cache;                        // the ToolBox's Cache; null unless router "sessionManager"
  std::shared_ptr<QpsLimiter> qps;  // the ToolBox's Qps; null unless router "qpsLimiter"
  int32_t max = 0;  // "max" when fc is on, else 0 (handed to the deployment verification)
  // Deferred capacity task (session manager only): log-in and report start. Empty otherwise.
  std::function<base::Status()> start;
  // Closer and its handle ("sessionManager_<svc>" / "qpsLimiter_<svc>"); empty when none built.
  std::function<void()> closeout;
  std::string closer_handle;
};

// Reads section fc and builds the component. Errors are the texts that stop the start.
// Writes "NewSessionManager success.\n" / "NewQpsLimiter success.\n" on standard error and the log.
base::Result<Capacity> BuildCapacity(const brask::utils::Configure& cfg, brask::utils::Logger& log,
                                     const CapacityDeps& deps);

}  // namespace brask::server
