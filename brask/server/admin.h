#pragma once
// brask/server/admin.h: the admin command service behind "/utils.ToolBox/cmdserver".
//
// A request's Query and Headers are JSON objects of texts; "method" of the headers must be
// GET (any letter case), "cmd" of the query names the command:
//   "health"  "health staus:" plus one "\n<name>\tcheck: <error or <nil>>" per health checker;
//             "report error" after a failed load report (reportFlag 0)
//   "status"  five lines: pid, user, uptime, task id, live tasks
//   "query"   "query method not defined"
//   other     "don't support the cmd"
// Further commands (the diagnostics: metrics, profiles) are added with AddAdminCommand; until
// then they answer as an unknown command. Admin calls bypass the per-call pipeline.
//
// Thread-safety: Cmdserver runs on many gRPC tasks at once; the checker table is guarded by a
// read-write lock; reportFlag is atomic. Nothing blocks except the checkers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/utils/messages.h"

namespace brask::server {

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual base::Status Check() = 0;
};

// Adds or replaces a checker of the "health" report.
void AddHealthChecker(const std::string& name, std::shared_ptr<HealthChecker> checker);
// Outcome of the last load report: -1 none yet, 1 success, 0 failure.
std::atomic<int64_t>& reportFlag();

// Adds or replaces a command of the router. The function writes the command's whole output;
// it runs on the gRPC task of the admin call (it may block, e.g. for a 30 s profile).
using AdminCommand = std::function<std::string(const std::map<std::string, std::string>& query)>;
void AddAdminCommand(const std::string& name, AdminCommand fn);

// Runs one admin call: the body, or the failure the call ends with.
base::Result<std::string> Cmdserver(const brask::utils::Request& req);
// Runs one command by name.
std::string cmdServerRouter(const std::string& cmd,
                            const std::map<std::string, std::string>& query);
std::string HealthReport();
std::string StatusReport();

// The self health check: connects to target ("ip:port") within 100 ms, asks "health" and is
// healthy when the body holds no "err" in any letter case. Blocks at most until `deadline`.
bool healthCheck(const std::string& target, std::chrono::steady_clock::time_point deadline);

}  // namespace brask::server
