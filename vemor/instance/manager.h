#pragma once
// Manager: the instance pool. It owns one engine record (ServiceInst) per unit of capacity, hands
// a free record to the first request of a session and stores it in the framework's session
// manager under the session handle, finds it for later requests, queues released sessions on
// the release queue whose tasks delete them from the session manager, takes each record back in
// the deletion callback (CCReportCallBack), grows on a capacity update ("AILBType"), remembers
// the last 1000 released handles and lists the busy sessions for the crash catcher.
//
// Thread-safety: every operation may be called from any task. Lock order: the pool lock is
// taken before the session manager's locks (Acquire stores a session under it); the deletion
// callback runs with no session manager lock held and takes the pool lock only for a moment:
// once at its start (so that an Acquire still storing the same session completes first) and
// once after the session's worker has ended (or been given up on); it never waits under it.
// The history and the application counters have locks of their own, each taken alone.
// Reclaim: the deletion callback stops the session's worker at once. On a release task it then
// waits for the worker itself; for a release on the releasing task (Release with the record) it
// leaves the reclaim to the worker's own end and returns (a watch task, started with the first
// such reclaim, gives up on a worker past the worker-stop bound); on any other task (the session
// manager's single expiry task) it hands the wait to a reclaim task and returns, so that the
// sessions of one expiry scan come back side by side and a hung worker holds up only its own
// record. Reclaim tasks are started as needed, one for each reclaim in progress at most: never
// more than the pool's records. A handed-over reclaim keeps the session's capacity slot taken
// (IncrLicBy) until the record is back or given up on, as the session manager itself does
// during a callback.
// Blocking: Release waits while the release queue is full; UpdateLic waits at most its (bounded)
// time-out, and only one UpdateLic waits at a time: one that comes meanwhile gives the waiting
// one its values (the latest wins) and returns at once; the deletion callback waits at most the
// worker-stop bound for a session's worker on a release task and never on another task; Fini
// tells every worker to stop first and then waits at most one worker-stop bound for all of them
// together.
// Ownership: the pool owns its records (shared with the session manager's entries and with
// running workers). The session manager must stop calling the deletion callback (be destroyed
// or closed) before the pool is destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "brask/server/session/session_manager.h"
#include "vemor/instance/app_counters.h"
#include "vemor/instance/ctrl_handlers.h"
#include "vemor/instance/service_inst.h"

namespace vemor::instance {

// Number of remembered released handles.
inline constexpr std::size_t hstSessionSize = 1000;

// Bounds on what a capacity update ("AILBType", any caller) may ask for.
inline constexpr int kMaxInstances = 4096;                         // largest "authzNo" accepted
inline constexpr std::chrono::milliseconds kMaxUpdateWait{60000};  // "timeout" is cut to this

// What the pool takes of the framework's ToolBox.
struct PoolTools {
  std::shared_ptr<brask::server::SessionManager> cache;  // required
  std::shared_ptr<brask::utils::Logger> log;             // may be null
  std::string ip;                                        // own IP address text
  int port = 0;                                          // own port
  // Records the load-balancing type of the load reports; default brask::server::SetLbType.
  std::function<void(const std::string&)> set_lb_type;
};

struct PoolOptions {
  SessionSettings settings;
  SessionHooks hooks;
  // How long the deletion callback (and Fini) waits for a session's worker to end after telling
  // it to stop. A worker still running then is given up on: its record stays out of the pool
  // (logged) and comes back when the worker ends at last. Covers the worker's input wait (1 s)
  // and its read-out after the last input (about 5 s).
  std::chrono::milliseconds worker_stop_wait{10000};
  AppCounters* counters = nullptr;  // null: the process-wide counters
  // The clock of the records' waits (worker ends, buffers); not owned, outlives the pool. Tests
  // drive a fake one.
  base::Clock* clock = &base::Clock::Real();
};

// The value the pool stores in the session manager for a session.
struct usrData {
  std::shared_ptr<ServiceInst> inst;
};

// A busy session as the crash catcher sees it.
struct TagData {
  std::string Typ;  // "text", "audio", "image", "video" or "invalid data type"
  StrMap Desc;
  std::string Data;
};
struct TagRequest {
  std::string Sid;
  StrMap Param;
  std::vector<TagData> DataList;
};

// 0 "text", 1 "audio", 2 "image", 3 "video", otherwise "invalid data type".
std::string DataTypeToString(int64_t t);

// (record, code, error) of Acquire and Query.
struct InstResult {
  std::shared_ptr<ServiceInst> inst;  // null on failure
  int errNum = 0;
  frame::Error errInfo;
};

class Manager {
 public:
  Manager();
  ~Manager();  // Fini, then closes the queues and stops the release and reclaim tasks
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fills the pool with lic records and starts delThr release tasks (at least one). lic below 0
  // is refused (10107).
  CodeErr Init(int lic, int delThr, ActionTable act, PoolTools tool, PoolOptions options = {});
  // Finishes every record: tells every worker to stop, then waits (without the pool lock) at
  // most one worker-stop bound for all of them. Returns the number of records whose worker was
  // still running then (abandoned: a call is still inside the engine, which must therefore be
  // neither finished nor unloaded). Later Acquire calls find no record; the release tasks keep
  // running until destruction. Idempotent: a second call finds no record and returns 0.
  std::size_t Fini();

  InstResult Acquire(const std::string& handle, const StrMap& param);
  // Whether no record is free at this moment (without the pool lock; never blocks).
  bool Full() const { return free_n_.load(std::memory_order_acquire) == 0; }
  // Acquire's refusal for want of a free record, for a caller that found the pool Full: the
  // same line and the same (none, 10110, "service license not enough").
  InstResult Refuse();
  InstResult Query(const std::string& handle);
  // Always 0 and nil. The release runs on a release task; when the caller knows the session's
  // record (`inst`), it runs on the caller's task instead and never waits there: a worker that
  // has ended is reclaimed at once, a running one is told to stop and takes its record back
  // itself when it ends (the session's slot stays taken until then; the worker-stop bound still
  // gives up on a worker that does not end). The session's release then costs no task switch of
  // its own.
  CodeErr Release(const std::string& handle, const ServiceInst* inst = nullptr);
  CodeErr UpdateLic(const StrMap& param);
  std::vector<TagRequest> CatchCallBack();

  // Internal steps, public for the worker of a published session and for tests.
  void setHistory(const std::string& handle);
  bool isHistory(const std::string& handle);
  CodeErr cacheRelease(const std::string& handle, const std::shared_ptr<ServiceInst>& inst);

  // The deletion callback's work for one record (CCReportCallBack forwards here).
  void SessCallBack(const std::string& handle, const std::shared_ptr<ServiceInst>& inst);

  friend struct TEST_Peer;  // tests count its records, free, stuck, abandoned (manager_testing.h)
  const LogHandle& log() const { return log_; }

 private:
  base::Result<std::shared_ptr<ServiceInst>> NewInst();
  CodeErr GrowPool(int64_t lic);  // adds free records up to lic
  // One record's reclaim after its worker was told to stop: wait for the worker until the
  // deadline, then take the record back (or leave it out until the worker ends).
  struct Reclaim {
    std::string handle;
    std::shared_ptr<ServiceInst> inst;
    std::string appid;                 // the id counted at Acquire
    base::Clock::time_point deadline;  // of the wait for the worker
    bool holds_slot = false;           // a capacity slot taken for the reclaim (IncrLicBy)
  };
  void asyncRelease();
  void asyncReclaim();
  // Hands the reclaim to the worker's end (a release on the caller's task); false when the
  // worker has ended already.
  bool HandToWorker(const Reclaim& r);
  void WorkerReclaimed(const ServiceInst* key);  // on the worker's task, once it has ended
  void asyncWatch(std::stop_token st);  // gives up on handed reclaims past the worker-stop bound
  void GiveUp(const Reclaim& r);        // a reclaim whose worker did not end in time
  bool HandOver(const Reclaim& r);      // false: the pool is being destroyed
  void RunReclaim(const Reclaim& r);
  void Returned(const std::string& handle, const std::shared_ptr<ServiceInst>& inst);

  PoolTools tool_;
  LogHandle log_;  // over tool_.log; set by Init
  PoolOptions options_;
  AppCounters* counters_;

  mutable std::mutex instMutex;                             // the pool lock
  std::map<std::shared_ptr<ServiceInst>, bool> instCaches;  // guarded by instMutex
  std::atomic<std::size_t> free_n_{0};  // written under instMutex: the free records of instCaches
  ActionTable action;                   // set by Init, then read-only
  bool finished_ = false;               // guarded by instMutex

  std::unique_ptr<base::Chan<std::string>> delChan;  // set by Init

  // The capacity change in progress (UpdateLic): its target and deadline, replaced by later
  // updates, each of which adds 1 to the generation.
  std::mutex lic_mu_;
  bool lic_pending_ = false;                            // guarded by lic_mu_
  int64_t lic_target_ = 0;                              // guarded by lic_mu_
  std::chrono::steady_clock::time_point lic_deadline_;  // guarded by lic_mu_
  uint64_t lic_gen_ = 0;                                // guarded by lic_mu_
  std::mutex hisMutex;
  std::vector<std::string> hisSess = std::vector<std::string>(hstSessionSize);  // hisMutex
  int64_t hisIndex = 0;                                                         // hisMutex

  // Reclaims handed over by the deletion callback; never full (a record has at most one
  // reclaim at a time). Set by Init.
  std::unique_ptr<base::Chan<Reclaim>> reclaimChan_;
  std::mutex reclaim_mu_;
  int reclaim_pending_ = 0;  // guarded by reclaim_mu_: reclaims queued or running
  int reclaim_tasks_n_ = 0;  // guarded by reclaim_mu_: reclaim tasks started

  // Reclaims handed to their worker's end, by record (a record has at most one); the watch
  // task gives up on those past their deadline.
  std::mutex hand_mu_;
  std::map<const ServiceInst*, Reclaim> handed_;  // guarded by hand_mu_
  std::once_flag watch_once_;                     // the watch task is started once

  std::atomic<std::size_t> stuck_{0};
  std::atomic<std::size_t> abandoned_{0};
  base::TaskGroup reclaim_tasks_;
  base::TaskGroup release_tasks_;  // last: stopped first
};

// The deletion callback given to the session manager with every stored session.
void CCReportCallBack(const brask::server::SessionTag& sessionTag,
                      const brask::server::SessionData& svcData,
                      const brask::server::CallBackExceptions& caller);

// The service's own IP address and port (decimal) as the last Init set them.
std::string svcAddr();
std::string svcPort();

// The metering and trace callbacks' session look-up over a pool. `meter` sends one metering
// record (cloudId, composeId, svcId, appid, uid, key, count); empty: nothing is sent.
class PoolCtrl : public CtrlHandlers {
 public:
  using MeterFn =
      std::function<void(const ServiceInst::TaskAttrs& who, const std::string& key, int count)>;
  PoolCtrl(Manager& pool, MeterFn meter) : pool_(pool), meter_(std::move(meter)) {}
  int MeterCtrl(const std::string& hdl, const std::string& key, int count) override;
  int TraceCtrl(const std::string& hdl, const std::string& key, const std::string& value) override;

 private:
  Manager& pool_;
  MeterFn meter_;
};

}  // namespace vemor::instance
