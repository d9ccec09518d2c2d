#pragma once
// SessionManager: the table of live sessions with a fixed number of capacity slots.
// A service stores each session under a tag with its data and a callback; the manager counts the
// slots in use (NowLic) against the capacity (MaxLic), renews a session's deadline on every read,
// expires idle sessions on its own tasks, runs each session's callback exactly once when it ends
// (deleted or expired), reports capacity through the load reporters with one of three strategies
// and can change its capacity at run time.
//
// Thread-safety: every public operation may be called from any task. Two locks: the map lock
// first, the list lock second; no lock of the manager is held while a callback, a queue hand-over
// or a report runs, so callbacks may call back into the manager (other tags).
// Blocking: GetSessionData and UpdateDelay never block; SetSessionData takes the locks briefly;
// DelSessionData runs the callback on the calling task; UpdateOTF may wait for slots to free;
// Closeout waits for the report task to end (at most 3 s; no wait when none runs) plus at most
// 2 x Timeout for the sessions. Time comes from the injected clock, except the
// UpdateOTF deadline, which is a real steady-clock time point (the caller's own deadline).
// Ownership: the manager owns its entries; the data stays the service's. Shared through
// shared_ptr; the destructor stops the manager's tasks after they have run what was already
// queued (expiry callbacks, delayed deletions); sessions still stored then get no callback.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/status.h"
#include "base/task.h"
#include "brask/server/session/capacity.h"
#include "brask/server/session/session_log.h"
#include "brask/server/session/session_report.h"

namespace brask::server {

// Who ended a session and why.
class CallBackException {
 public:
  virtual ~CallBackException() = default;
  virtual std::string Caller() const = 0;
  virtual std::string Exception() const = 0;
};

class CallBackExceptionImpl final : public CallBackException {
 public:
  CallBackExceptionImpl(std::string caller, std::string exception)
      : caller_(std::move(caller)), exception_(std::move(exception)) {}
  std::string Caller() const override { return caller_; }
  std::string Exception() const override { return exception_; }

 private:
  std::string caller_;
  std::string exception_;
};

using CallBackExceptionPtr = std::shared_ptr<const CallBackException>;
using CallBackExceptions = std::vector<CallBackExceptionPtr>;

// Handed to the callback of every expired session: {"brask-server", "session timeout"}.
const CallBackExceptionPtr& CallBackSessionTimeOut();

using SessionTag = std::string;
using SessionData = std::any;
using SessionCallback =
    std::function<void(const SessionTag& tag, const SessionData& data, const CallBackExceptions&)>;

// Report strategies.
inline constexpr int ReportOnTime = 0;
inline constexpr int ReportOnAuthorization = 1;
inline constexpr int ReportOnIdles = 2;

// Settings applied by the options at construction. A field no option sets stays zero.
struct SessionManagerOptions {
  int task_size = 0;          // delete workers
  int task_channel_size = 0;  // per-slot factor of the delayed-delete queue
  ReportIdentity bc;
  int32_t max_lic = 0;
  int32_t best_lic = 0;
  std::chrono::nanoseconds timeout{0};          // idle time-out of a session
  std::chrono::nanoseconds roll_timeout{0};     // period of the expiry scan
  std::chrono::nanoseconds report_interval{0};  // period of the periodic report
  std::shared_ptr<LbReporter> reporter;
  std::shared_ptr<PendralReporter> reporterv2;
  brask::utils::Logger* logger = nullptr;  // not owned; may be null (nothing logged)
  int strategy = 0;
  int wave = 0;
  std::chrono::nanoseconds auth_filter_win{0};
  base::Clock* clock = nullptr;  // not owned; null: the real clock
  FatalFn fatal;                 // empty: log, print and end the process
  // The process's stop: a log-in that gives up because it was raised during the start is not
  // fatal; the manager then reports nothing and the stop goes on.
  std::stop_token stop;
  // Test seam: runs on the expiry task after an idle entry has left the list and before the map
  // is checked, with no lock held. Empty in production.
  std::function<void(const SessionTag&)> after_unlist;
};
using SessionManagerOpt = std::function<void(SessionManagerOptions&)>;
using SessionManagerOptOTF = std::function<void(int32_t& expect_max_lic)>;

SessionManagerOpt WithSessionManagerTaskSize(int n);
SessionManagerOpt WithSessionManagerTaskChannelSize(int n);
SessionManagerOpt WithSessionManagerBc(const ReportIdentity& bc);
SessionManagerOpt WithSessionManagerMaxLic(int32_t n);
SessionManagerOpt WithSessionManagerBestLic(int32_t n);
SessionManagerOpt WithSessionManagerTimeout(std::chrono::nanoseconds d);
SessionManagerOpt WithSessionManagerRollTime(std::chrono::nanoseconds d);
SessionManagerOpt WithSessionManagerReportInterval(int32_t ms);
SessionManagerOpt WithSessionManagerReporter(std::shared_ptr<LbReporter> r);
SessionManagerOpt WithSessionManagerReporterv2(std::shared_ptr<PendralReporter> r);
SessionManagerOpt WithSessionManagerLogger(brask::utils::Logger* logger);
SessionManagerOpt WithSessionManagerStrategy(int strategy);
SessionManagerOpt WithSessionManagerWave(int wave);
SessionManagerOpt WithSessionManagerAuthFilterWin(std::chrono::nanoseconds d);
SessionManagerOpt WithSessionManagerClock(base::Clock& clock);
SessionManagerOpt WithSessionManagerFatal(FatalFn fatal);
SessionManagerOpt WithSessionManagerStop(std::stop_token stop);
SessionManagerOptOTF WithSessionManagerMaxLicOTF(int32_t max_lic);

class SessionManager;

// Builds and starts the manager (its tasks run until it is destroyed). Refuses settings that
// would spin, hang or divide by zero, naming the configuration key.
base::Result<std::shared_ptr<SessionManager>> NewSessionManager(
    const std::vector<SessionManagerOpt>& opts);

class SessionManager {
 public:
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Takes one slot and stores the session; refused when no slot is free or the tag is stored.
  base::Status SetSessionData(const SessionTag& tag, SessionData data, SessionCallback callback);
  // The session's data; renews its deadline. Never hands out a session that is ending.
  base::Result<SessionData> GetSessionData(const SessionTag& tag);
  // Ends the session now: its callback runs on this task, then the slot is given back.
  void DelSessionData(const SessionTag& tag, CallBackExceptions exceptions = {});
  // The same deletion on a delete worker; waits while the delayed-delete queue is full.
  void DelSessionDataDelay(const SessionTag& tag, CallBackExceptions exceptions = {});

  // Ask for one capacity report without waiting; collapses into at most one pending report.
  void UpdateDelay();
  void UpdateAsync() { UpdateDelay(); }
  // One capacity report now. "logout called" after LoginOut.
  base::Status Update();
  // Changes the capacity. Growing returns at once; shrinking waits until NowLic is at most the
  // new capacity or the deadline passes ("context deadline exceeded") or st is stopped
  // ("context canceled"); the old capacity stays in force meanwhile.
  base::Status UpdateOTF(std::chrono::steady_clock::time_point deadline,
                         const std::vector<SessionManagerOptOTF>& opts, std::stop_token st = {});
  base::Status LoginOut(const std::string& log_id);
  // Shutdown closer: stops reporting, logs out, waits for the sessions to drain.
  void Closeout();

  // Deferred start (log-in, report task); run once after the service is registered.
  base::Status Start();
  std::string CloserHandle() const { return "sessionManager_" + opts_.bc.service; }

  void IncrLicBy(int32_t n);
  void DecrLicBy(int32_t n);
  AuthInfo getAuthInfo();

  int32_t NowLic() const { return now_lic_.load(); }
  int32_t MaxLic() const { return max_lic_.load(); }
  int32_t BestLic() const { return opts_.best_lic; }
  const SessionManagerOptions& options() const { return opts_; }

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  using TaskDelay = std::function<void()>;

  friend base::Result<std::shared_ptr<SessionManager>> NewSessionManager(
      const std::vector<SessionManagerOpt>& opts);
  explicit SessionManager(SessionManagerOptions opts);
  void Init();

  void DealTimeout(std::stop_token st);
  // The list's order, kept by the caller under the list lock (a task hop per read would cost
  // more than the move itself).
  void InFront(Entry& e);
  void Unlist(Entry& e);
  void DelElement();
  void DeleteWorker();
  void UpdateWorker();
  void Report();
  void EndSession(const EntryPtr& e, const CallBackExceptions& exceptions, const char* fn);
  void GiveBack(int32_t n);
  void LogSix(const char* msg, const SessionTag& tag, base::Clock::time_point now);
  base::Status Fatal(const std::string& text);

  const SessionManagerOptions opts_;
  base::Clock& clock_;  // not owned
  SessionLog log_;

  std::mutex m_mu_;                             // the map lock; taken before l_mu_
  std::unordered_map<SessionTag, EntryPtr> m_;  // guarded by m_mu_
  std::mutex l_mu_;                             // the list lock
  std::list<EntryPtr> l_;                       // guarded by l_mu_; front = most recent

  base::Chan<TaskDelay> async_delete_task_;
  base::Chan<TaskDelay> async_update_task_;
  base::Chan<EntryPtr> out_;

  std::atomic<int32_t> max_lic_;
  std::atomic<int32_t> expect_max_lic_{0};
  std::atomic<int32_t> now_lic_{0};
  std::atomic<bool> logout_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> reporting_{false};  // the report task has been started

  // Raised when a slot is given back or the asked capacity changes (UpdateOTF waits on it).
  std::mutex lic_mu_;
  std::condition_variable_any lic_cv_;  // waits on lic_mu_

  std::stop_source stop_;           // destruction
  std::stop_source ctx_report_;     // Closeout tells the report task to stop
  std::stop_source ctx_close_out_;  // the report task has stopped

  // The start-up ramp of the reported idle count.
  std::atomic<bool> filter_valid_{true};
  base::Clock::time_point filter_base_ts_;

  base::TaskGroup tasks_;  // last member: stopped first on destruction
};

}  // namespace brask::server
