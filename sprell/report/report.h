#pragma once
// sprell/report: the concurrency report client. It tells the concurrency report service "sprell"
// how many sessions the service runs per appid: one framework client "sprell-report" (its file
// "sprell-report.toml" from the configuration centre by default), and per report one "rep" call
// per server address, the appids grouped by the server their hash key maps to.
//
//   sprell::report::Sdk& s = sprell::report::Default();
//   s.SetCompanionUrl(url);
//   s.DefaultInitOption().SetGroup("g");
//   s.Init("sub", "10.0.0.5:5090");        // the report channel and the reported address
//   s.Report({{"appA", 3}, {"appB", 1}});  // "Report have not inited" before Init
//   s.Fini();
//
// The client has no task of its own; its user drives it. Thread-safety: the setters and Init run
// on the start task before the first report, Fini on the stop task; Report may run on any task
// (one report at a time is the intended use). Report blocks for its calls, each bounded by the
// "timeout" of section "sprell-report" (50 ms when unreadable). Fini waits for a report in
// progress before it destroys the client, so no report ever uses a destroyed one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/status.h"
#include "brask/utils/handler.h"

namespace brask::client {
class Client;
}

namespace sprell::report {

inline constexpr char ClientName[] = "sprell-report";
inline constexpr char CfgName[] = "sprell-report.toml";

// appid -> number of sessions.
using AuthInfo = std::map<std::string, uint64_t>;

// The settings of the framework client.
struct InitOption {
  std::string companionUrl = "http://127.0.0.1:80";  // the user always sets its own
  std::string project = "olvex";
  std::string group = "dx";
  std::string service = "sprell-sdk";
  std::string version = "2.0.0";
  bool isCacheService = false;  // cache discovered service addresses on disk
  bool isCacheConfig = false;   // cache configuration files on disk
  std::string cachePath = "./sprell-sdk-cache";
  int cfgMode = 1;  // configuration centre

  void SetProjectName(std::string projectName) { project = std::move(projectName); }
  void SetGroup(std::string g) { group = std::move(g); }
  void SetServiceName(std::string s) { service = std::move(s); }
  void SetVersion(std::string ver) { version = std::move(ver); }
  void SetCacheService(bool ok) { isCacheService = ok; }
  void SetCacheConfig(bool ok) { isCacheConfig = ok; }
  void SetCfgMode(int m) { cfgMode = m; }
};

struct braskParam {
  std::chrono::nanoseconds rpcTimeout{std::chrono::milliseconds(50)};
  std::string svc = "sprell";
  std::string op = "rep";
};

class ReportManager {
 public:
  ReportManager(std::string channel, std::shared_ptr<brask::client::Client> braskc, braskParam p,
                std::string addr);
  ~ReportManager();  // destroys the client
  ReportManager(const ReportManager&) = delete;
  ReportManager& operator=(const ReportManager&) = delete;

  // Server address -> the request of its group: one parameter per appid (the count in decimal),
  // the operation holding the group's first appid. An appid whose address cannot be found is
  // left out; an empty address is a group of its own.
  std::map<std::string, brask::utils::Req> classify(const AuthInfo& d);
  // classify, then one call per group, one after another; failures are logged.
  void report(const AuthInfo& d);

 private:
  void send(brask::utils::Req& req);

  const std::string channel;
  const std::shared_ptr<brask::client::Client> braskc;
  const braskParam p;
  const std::string addr;
};

class Sdk {
 public:
  // cfg_name: the client's configuration file (tests give a local one).
  explicit Sdk(std::string cfg_name = CfgName) : cfg_name_(std::move(cfg_name)) {}
  ~Sdk() { Fini(); }
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // Written before Init, read by Init.
  InitOption& DefaultInitOption() { return option_; }
  void SetCompanionUrl(std::string url) { option_.companionUrl = std::move(url); }

  // An empty channel or addr is logged ("channel is nil", "addr is nil") and leaves the client
  // unstarted without an error. Otherwise the client is built (its error is returned, the state
  // is left as it was) and replaces an earlier one.
  base::Status Init(const std::string& channel, const std::string& addr);
  // "Report have not inited" unless started; an empty map sends nothing.
  base::Status Report(const AuthInfo& authInfo);
  // Once started: stops, waits for a report in progress and destroys the client. Idempotent.
  void Fini();

 private:
  const std::string cfg_name_;
  InitOption option_;
  mutable std::shared_mutex mu_;      // Report holds it shared while it uses r_
  std::shared_ptr<ReportManager> r_;  // guarded by mu_
  std::atomic<bool> start_{false};
};

// The process's client, used by the engine service.
Sdk& Default();

// Built from the option: the client cname over the file cfgName.
base::Result<std::shared_ptr<brask::client::Client>> newBraskClient(const InitOption& o,
                                                                    const std::string& cfgName,
                                                                    const std::string& cname);

}  // namespace sprell::report
