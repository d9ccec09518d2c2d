#pragma once
// ServiceInst: one engine record of the instance pool and the state of the session it serves,
// reused from session to session. The pool makes it (Init), hands it to the first request of a
// session, the request starts the session (ResLoad: clears the previous session, takes the
// request's headers, parameters and expected outputs, opens one encoder per expected output,
// starts the personal-resource fetch and the session's worker task); later requests hand frames
// to the worker and take its results through the two reorder buffers (DataReq, DataResp) and end
// the session (DataException). At shutdown the pool finishes the record (Fini).
//
// Thread-safety: ResLoad runs on the request task of the session's first request before the
// worker exists. From then on the worker and the request tasks share only the two buffers (each
// with its own lock), onceTrig (a queue of 1), the alive flag and the session kind (atomics), the
// first error (a read-write lock), the spans and the session identity (ctx_mu_) and, for the
// crash dumps, the headers, parameters and recorded inputs (tag_mu_). The worker's own state is
// a WorkerState that only the running worker touches. Every member names its guard.
// Ownership: the pool owns records through shared_ptr; a worker task holds its record too, so a
// record outlives a worker that is still stuck in a plug-in call at shutdown.
// Blocking: Fini waits for the worker at most the given bound (on the record's clock); DataResp
// waits at most its time-out.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/wait_group.h"
#include "vemor/buffer/data_buf.h"
#include "vemor/frame/errors.h"
#include "vemor/instance/act.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/log_handle.h"
#include "vemor/instance/session_thread.h"
#include "vemor/protocol/v2.h"

namespace brask::utils {
class Logger;
}
namespace brask::server {
class SessionManager;
}
namespace vemor::codec {
class Instance;
}
namespace vemor::dp {
class AudioResampler;
}

namespace vemor::instance {

class Manager;
class ServiceInst;

using StrMap = std::map<std::string, std::string>;
// The engine actions by event number (per-session actions only).
using ActionTable = std::map<int, UsrAct>;
// (code, error); success and failure as frame::PairOk says.
using CodeErr = ActStatus;

// The tracing seam: a span of the framework's tracing. A null span means tracing is off (or the
// request has no span): nothing is tagged then. Implementations must be safe for tag appends
// from several threads (the plug-in's trace callback tags the engine span while the worker may).
class TraceSpan {
 public:
  virtual ~TraceSpan() = default;
  virtual void WithTag(const std::string& key, const std::string& value) = 0;
  virtual std::string Meta() const = 0;  // propagation text of the span
  // A started child of span type server with this name, tagged "sa" "true".
  virtual std::shared_ptr<TraceSpan> NewChild(const std::string& name) = 0;
};
using SpanPtr = std::shared_ptr<TraceSpan>;

// One recorded input or output item of a session.
struct eventStorage {
  std::optional<std::string> data;  // the item's bytes; none when the item had no payload
  std::string dataId;               // stream name
  std::shared_ptr<const protocol::MetaDesc> Desc;
};

// What the personal-resource fetch of a session start hands back: the result queue (the
// resource manager's own type) and the number of results to expect on it.
struct ResourceFetch {
  std::any perResp;
  int perCnt = 0;
};

// The seams of a session start that later parts fill in.
struct SessionHooks {
  // The worker task body: runs once per session on the session's own thread with the session
  // handle as it was when the worker started and a stop token that is raised when the session is
  // reclaimed (the release callback or Fini). Empty: a stand-in worker that only waits for the
  // session to end (a one-shot session for its start signal, a streaming one for its alive flag).
  std::function<void(ServiceInst& inst, const std::string& hdl, std::stop_token st)> worker;
  // The personal-resource fetch (GetAsync). Empty: nothing to fetch (perCnt 0). The fetch tasks
  // share the span: they may tag it after the session has stopped waiting for them.
  std::function<ResourceFetch(const StrMap& headers, const StrMap& params, const std::string& hdl,
                              int timeout_ms, const SpanPtr& span)>
      fetch;
};

// Settings a session start reads (from the program settings; plain values so that the record
// does not depend on how they are read).
struct SessionSettings {
  std::vector<std::string> header_pass;  // "headerPass" of section vemor + "headerPass.wrapper"
  std::string rabbit_host;               // "rabHost" of section downAsync
  bool wrapper_trace = true;             // "wrapperTrace" of section vemor
  int res_per_timeout_ms = 500;          // ResPerTimeout
  // Input and output items are kept for a consumer (the event log or the crash catcher) only
  // while one is on, and then at most retain_bytes of payload per session and direction.
  bool retain_items = false;
  std::size_t retain_bytes = 4u << 20;  // "retainBytes" of section vemor
  // Asynchronous engine results ("asyncMode" of section vemor): each session's results come
  // through its handle's result queue.
  bool async_mode = false;
};

// What a record needs of the framework and the pool.
struct InstTools {
  std::shared_ptr<brask::utils::Logger> log;  // may be null: nothing is logged
  SessionSettings settings;
  SessionHooks hooks;
  // The clock of the buffers' read waits (not owned; outlives the record). Tests drive a fake one.
  base::Clock* clock = &base::Clock::Real();
};

// What a session's worker owns: the plug-in handle, the media pipeline and the result counters,
// and the session-start values the worker alone reads. While a worker runs only its thread
// touches these; ResLoad fills them and the record's clearing resets them while no worker runs
// (starting and joining the worker thread orders those accesses).
struct WorkerState {
  std::any wrapperHdl;                                              // the plug-in's engine handle
  std::map<std::string, std::unique_ptr<dp::AudioResampler>> dpar;  // input resamplers
  std::map<std::string, std::unique_ptr<dp::AudioResampler>> outdpar;  // output resamplers
  std::map<std::string, std::unique_ptr<codec::Instance>> decoder;
  // One encoder per expected output: opened by ResLoad, extended by a v1 worker.
  std::map<std::string, std::unique_ptr<codec::Instance>> encoder;
  // The expected outputs: from ResLoad, extended by a v1 worker.
  std::map<std::string, std::shared_ptr<const protocol::MetaDesc>> expect;
  std::map<std::string, int64_t> upStatus;  // last status per input stream
  uint64_t outPutId = 0;                    // next result slot
  std::map<std::string, uint64_t> outPutLastId;
  ResultQueuePtr respChan;  // asynchronous results; freed at worker end
  int64_t nrtTime = 0;
  bool nrtDegrade = false;
  std::vector<eventStorage> downDatas;  // the session's outputs for the event log
  int64_t audioLen = 0;                 // audio input bytes
  int64_t bytes = 0;                    // all input bytes
  // Values of the session start.
  std::string spanMeta;  // propagation text of the request span
  std::any perResp;      // the personal-resource result queue
  int perCnt = 0;        // the number of personal resources to expect on it
  std::string meterParam;
  bool pbVersion1 = false;
};

class ServiceInst : public std::enable_shared_from_this<ServiceInst> {
 public:
  // Sizes of the two buffers and the input buffer's read wait.
  static constexpr uint64_t kInputSlots = 500;
  static constexpr uint64_t kInputWaitMs = 1000;
  static constexpr uint64_t kOutputSlots = 100;

  ServiceInst();
  ~ServiceInst();
  ServiceInst(const ServiceInst&) = delete;
  ServiceInst& operator=(const ServiceInst&) = delete;

  // Sets up the buffers and the start signal, keeps the tools and actions, marks the record
  // alive. Never fails.
  CodeErr Init(ActionTable acts, InstTools tools);
  // Ends the record for good: wakes a waiting one-shot worker, clears alive, tells the worker to
  // stop and waits for it at most `wait`; then clears the record and finishes both buffers.
  // Returns false (and leaves the record and its buffers to the worker, which is detached) when
  // the worker did not end in time.
  bool Fini(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  // Fini in two steps, so that a pool can tell every worker to stop before it waits for any:
  // BeginFini refuses later session starts, wakes and stops the worker without waiting;
  // FiniUntil waits for the worker until `deadline` (on the record's clock) and finishes the
  // record as Fini does (false: the worker is still running and keeps the record).
  void BeginFini();
  bool FiniUntil(base::Clock::time_point deadline);

  // Starts a session (the first request). proto: the request's framework parameters (only for
  // the span); span: the request span (null: tracing off); pbv: "v1" or "v2". hdl: the handle
  // the record was acquired for; when the session was reclaimed meanwhile (expired between
  // Acquire and here: the record serves another handle or none), nothing is touched and 10101
  // is returned; so it is while the record's worker still runs or after Fini. Runs exclusive of
  // the release callback's reclaim. With `wake` false a streaming session's worker is started
  // but not woken: it runs from the next WakeWorker (or the stop of a release), so that a first
  // request that brings input wakes it once, with its input there.
  CodeErr ResLoad(const StrMap* proto, const protocol::LoaderInput* input, SpanPtr span,
                  const std::string& pbv, const std::string& hdl = {}, bool wake = true);
  // Runs a worker that ResLoad left waiting (nothing otherwise).
  void WakeWorker();

  // ---- request-side hand-over ----
  CodeErr DataReq(const protocol::LoaderInput* input, TraceSpan* span);
  struct RespResult {
    protocol::LoaderOutput output;
    int code = 0;
    frame::Error err;
    bool ok() const { return frame::PairOk(code, err); }
  };
  RespResult DataResp(uint64_t timeout_ms, TraceSpan* span);
  CodeErr DataException(TraceSpan* span);  // always 0 and nil
  struct TaskAttrs {
    std::string svc, appid, uid, cloudId, composeId;
  };
  TaskAttrs TaskAttr() const;
  void WrapperTraceTag(const std::string& key, const std::string& value);
  struct CatchTags {
    StrMap header;
    StrMap params;
    std::vector<eventStorage> datas;
  };
  CatchTags CatchTag() const;
  // One header of the session's first request (empty when absent).
  std::string header(const std::string& key) const;

  // ---- guarded flags ----
  bool sessAlive() const;
  bool setAlive(bool value);                 // returns the previous value
  void setExcp(int code, frame::Error err);  // the first error wins
  CodeErr checkExcp() const;
  void resetExcp();
  protocol::LoaderInput::SessState GetSessState() const { return sessType.load(); }

  // The session handle (set by the pool when it hands the record out, cleared when reclaimed).
  std::string context() const;
  void set_context(std::string hdl);

  // The session start lock: ResLoad holds it; the release callback takes it before it reclaims.
  std::mutex& start_mu() { return start_mu_; }
  std::string sid() const;        // instHdl, read under its lock
  std::string down_ctrl() const;  // downCtrl, read under its lock

  // The application id the pool counted this session under (set by Acquire).
  std::string
      ccr_appid;  // the pool's lock (instMutex): written by Acquire, read by the release callback

  // ---- worker seams ----
  // Records one input item for the event log and crash dumps (the worker calls it).
  // Keep one input (up) or output (down) item for the event log and crash dumps: nothing when no
  // consumer is on; past the retention cap the item is dropped (one log line per session).
  void AppendUpData(eventStorage e);
  void AppendDownData(eventStorage e);  // worker only
  // True while a worker task of this record runs.
  bool worker_running() const { return instWg.count() > 0; }
  // Offers the one-shot start signal without waiting (nothing when one is pending).
  // The one-shot worker is started by it (it waits for nothing else first).
  void OfferOnceTrig();
  base::Chan<bool>& once_trig() { return onceTrig; }
  const ActionTable& usr_actions() const { return usrActions; }
  const LogHandle& log() const { return log_; }
  const SessionSettings& settings() const { return tools_.settings; }

  // Stopping the worker: the stop request (its stop token; never blocks), and the wait for the
  // worker's end until `deadline` on the record's clock. False when it is still running then;
  // then, if `orphan` is set, it is called on the worker's task right after the worker ends
  // (unless Fini detaches the record first).
  void RequestStop();
  bool WaitWorkerUntil(base::Clock::time_point deadline, std::function<void()> orphan = {});
  // While the worker still runs, makes `fn` what runs on its task once it ends (in place of what
  // WaitWorkerUntil or an earlier call left there) and returns true; false, leaving nothing
  // there, once the worker has ended (what was left there has run or is running) or Fini has
  // given the record up to it.
  bool OnWorkerEnd(std::function<void()> fn);
  // The clock of the record's waits (buffers and worker end).
  base::Clock& clock() const { return *tools_.clock; }

  // The running worker's state (see WorkerState). Only the worker's thread touches it while a
  // worker runs; ResLoad fills it and the clearing of the record resets it while none runs.
  WorkerState& work() { return work_; }
  const WorkerState& work() const { return work_; }

  // The session's spans (span "AILoader" and its child "AIWrapper"; null: tracing is off). Set by
  // ResLoad before the worker starts; read by the worker and by the plug-in's trace callback.
  SpanPtr span() const;
  SpanPtr wrapper_span() const;
  void set_spans(SpanPtr loader, SpanPtr wrapper);
  // The session's parameters (the first request's, with the header pass applied).
  StrMap params() const;

  Manager* mngr = nullptr;     // the owning pool; set before Init, then constant
  buffer::DataBuf inputData;   // its own lock: request tasks write, the worker reads
  buffer::DataBuf outPutData;  // its own lock: the worker writes, request tasks read
  // The kind of session: written by ResLoad, read by the request tasks and the worker.
  std::atomic<protocol::LoaderInput::SessState> sessType{protocol::LoaderInput::STREAM};

 private:
  void release();
  void StartWorker(const std::string& hdl, bool wake);
  void JoinFinishedWorker();

  InstTools tools_;        // set by Init, then constant
  LogHandle log_;          // over tools_.log; set by Init, then constant
  ActionTable usrActions;  // set by Init, cleared by Fini; constant in between

  // The alive flag; its changes are also made under alive_mu_ and announced on alive_cv_ so that
  // a waiter for the session's end (the stand-in worker) never misses one.
  std::atomic<bool> alive{false};
  std::mutex alive_mu_;
  std::condition_variable_any alive_cv_;  // waits on alive_mu_

  mutable std::shared_mutex excpLock;
  int excpNum = 0;       // guarded by excpLock
  frame::Error excpErr;  // guarded by excpLock

  std::mutex start_mu_;
  bool finished_ = false;  // guarded by start_mu_; Fini has begun, no session starts any more
  mutable std::mutex ctx_mu_;
  std::string context_;  // guarded by ctx_mu_
  // Request-visible identity of the session, written by ResLoad and read through sid(),
  // down_ctrl() and TaskAttr().
  std::string instHdl;   // guarded by ctx_mu_: header "sid" of the first request
  std::string downCtrl;  // guarded by ctx_mu_: header "downMethod"
  std::string uid, appid, cloudId, composeId, svcId;  // guarded by ctx_mu_

  SpanPtr debug;         // guarded by ctx_mu_: span "AILoader"
  SpanPtr debugWrapper;  // guarded by ctx_mu_: span "AIWrapper"

  // Written by ResLoad under tag_mu_ (it alone writes them, so it reads them without it); read
  // under it by the request tasks (crash dumps, header()) and the worker.
  mutable std::mutex tag_mu_;
  StrMap headers_;                           // guarded by tag_mu_
  StrMap params_;                            // guarded by tag_mu_
  std::vector<eventStorage> upDatas;         // guarded by tag_mu_
  std::size_t up_bytes_ = 0;                 // guarded by tag_mu_: payload bytes held in upDatas
  std::size_t down_bytes_ = 0;               // worker: payload bytes held in downDatas
  std::atomic<bool> retain_dropped_{false};  // the cap dropped items this session (logged once)
  bool Retain(const eventStorage& e, std::size_t& held);

  WorkerState work_;  // the running worker's thread (see work())

  base::Chan<bool> onceTrig{1};  // its own lock: the one-shot start signal
  base::WaitGroup instWg;        // its own lock: counts the running worker

  std::mutex end_mu_;                   // the hand-over between a late worker end and its reclaimer
  std::condition_variable_any end_cv_;  // waits on end_mu_; notified when the worker ends
  std::function<void()> orphan_;        // guarded by end_mu_; run once the late worker ends
  bool detached_ = false;               // guarded by end_mu_; Fini gave the record up to the worker
  std::mutex thread_mu_;                // guards worker_
  SessionThread worker_;                // guarded by thread_mu_
};

}  // namespace vemor::instance
