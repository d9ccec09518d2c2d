#pragma once
// The concurrency report: once per cycle, the number of open sessions per application goes to
// the concurrency report client. The client itself is behind ReportClient (its start options'
// setters, Init, Report, Fini), which the real client fills; tests give a fake.
//
// Threads: CCInit and CCFini on the service's start and stop tasks; one report task between
// them. The task notices the stop after its current sleep and report, so CCFini waits at most
// about one cycle. There is no restart.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/status.h"

namespace brask::utils {
class Logger;
}

namespace vemor::ccr {

using Counts = std::map<std::string, uint64_t>;

class ReportClient {
 public:
  virtual ~ReportClient() = default;
  virtual void SetCompanionUrl(const std::string& url) = 0;
  virtual void SetGroup(const std::string& group) = 0;
  virtual void SetProjectName(const std::string& project) = 0;
  virtual void SetVersion(const std::string& ver) = 0;
  virtual void SetServiceName(const std::string& service) = 0;
  virtual void SetCacheConfig(bool ok) = 0;
  virtual void SetCacheService(bool ok) = 0;
  virtual void SetCfgMode(int m) = 0;
  virtual base::Status Init(const std::string& channel, const std::string& addr) = 0;
  virtual base::Status Report(const Counts& counts) = 0;
  virtual void Fini() = 0;
};

struct Settings {
  bool on = false;            // "sprellCtrl"
  int cycle_ms = 400;         // "sprellRpMs"
  std::string service;        // SprellService
  std::string version;        // SprellVersion
  std::string companion_url;  // flag "u"
  std::string project;        // flag "p"
  std::string group;          // flag "g"
};

class Reporter {
 public:
  // query fills a fresh map with the open sessions per application; clock null: the real one.
  Reporter(ReportClient& client, std::function<void(Counts&)> query, base::Clock* clock = nullptr);
  ~Reporter();  // CCFini

  base::Status CCInit(const Settings& s, const std::string& sub, const std::string& endpoint,
                      std::shared_ptr<brask::utils::Logger> log);
  void CCFini();

 private:
  void Run(std::chrono::milliseconds cycle);

  ReportClient& client_;
  const std::function<void(Counts&)> query_;
  base::Clock& clock_;
  std::shared_ptr<brask::utils::Logger> log_;  // written by CCInit before the task starts
  bool on_ = false;
  std::atomic<bool> aliveFlag_{true};
  std::thread task_;
};

}  // namespace vemor::ccr
