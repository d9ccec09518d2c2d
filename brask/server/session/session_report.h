#pragma once
// Load-reporting seam of the capacity components (session manager, QPS limiter).
// LbReporter is first-generation reporting (log-in, counts, log-out at the balancer's store);
// PendralReporter is second-generation reporting (counts pulled from a function at send time).
// Both are interfaces: the load-reporting code implements them; a null pointer or an adapter
// whose able() is false means "reporting off" and every call then succeeds at once.
// ReportIdentity carries the service identity that reports and closer handles name.
// SetLbType keeps the process-wide extra pairs that every load report carries.
// Thread-safety: implementations must be callable from any task; the free functions are
// thread-safe. Nothing here blocks except what an implementation does.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/status.h"

namespace brask::server {

// The service identity taken from the boot configuration.
struct ReportIdentity {
  int cfg_mode = 0;
  std::string cfg_name;
  std::string cfg_default;
  std::string project;
  std::string group;
  std::string service;  // names the service in reports and closer handles
  std::string version;
  std::string companion_url;

  // Compact JSON object of the eight values, keys sorted, no spaces, with <, > and & inside
  // texts written as \u003c, \u003e and \u0026 (the "bc" parameter of a log-in).
  std::string BcJson() const;
};

// Capacity figures of one report: total slots, idle slots, preferred load.
struct AuthInfo {
  int32_t total = 0;
  int32_t idle = 0;
  int32_t best = 0;
};
using AuthInfoFn = std::function<AuthInfo()>;

// First-generation reporter. Every operation does nothing and succeeds while !able().
class LbReporter {
 public:
  virtual ~LbReporter() = default;
  virtual bool able() const = 0;
  virtual base::Status Login(const std::string& svc, int32_t total, int32_t idle, int32_t best,
                             const std::map<std::string, std::string>& param) = 0;
  virtual base::Status Update(int32_t total, int32_t idle, int32_t best) = 0;
  virtual base::Status LoginOut() = 0;
};

// Second-generation reporter. report() keeps the function and calls it when it sends.
class PendralReporter {
 public:
  virtual ~PendralReporter() = default;
  virtual bool able() const = 0;
  virtual base::Status report(AuthInfoFn get_auth_info) = 0;
  virtual base::Status offline() = 0;
};

// Stores val under "type" in the process-wide extra pairs of every later load report.
void SetLbType(const std::string& val);
// The extra pairs as they are now (a copy).
std::map<std::string, std::string> LbReportExtPairs();

}  // namespace brask::server
