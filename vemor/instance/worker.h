#pragma once
// The session worker: the one task per session that calls the engine. A streaming session
// (sessionCalc) loads its personal resources, creates the engine session, then per input entry
// writes once and reads as the settings decide (metaTask), keeps reading after the last input
// until an end or once result, and at the end asks for the engine's debug text and destroys the
// engine session. A one-shot session (noneSessCalc) waits for its start signal, reads its whole
// input once and runs the engine's one-shot execution. Either way the task then meters the
// session, records its first error, wakes a waiting request, ends a published session itself,
// writes the event record, reports the metric and ends the spans (asyncCalc).
//
// MakeWorker turns a WorkerEnv into the pool's worker hook (SessionHooks::worker); the record
// starts it on its own thread once per session.
//
// Thread-safety: a SessionWorker lives on its session's worker thread and is the only caller of
// the engine for the session. It shares with the request tasks only what ServiceInst guards
// (buffers, alive flag, first error, start signal). The hooks are called on the worker thread.
// Blocking: the input read waits 1000 ms, the empty-read pause is settings.empty_read_pause,
// asynchronous results are waited for at most settings.async_wait; every wait ends early when the
// session is reclaimed (its stop token). Engine calls block as long as the engine does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vemor/buffer/data_meta.h"
#include "vemor/instance/act.h"
#include "vemor/instance/media.h"
#include "vemor/instance/resource.h"
#include "vemor/instance/service_inst.h"

namespace vemor::instance {

// Settings the worker reads (from the program settings and the session manager).
struct WorkerSettings {
  bool async_mode = false;     // "asyncMode" of section vemor: results come through respChan
  bool real_time_read = true;  // "realTimeRlt" of section vemor: read after every write
  bool resample_able = true;   // "rsable" of section dataProcess
  bool gray = false;           // "gray" of section vemor (tag of the session metric)
  // Pause between two empty reads after the last input, and how many in a row are tolerated
  // (the read-out gives up when the count passes it: 102 reads, 101 pauses).
  std::chrono::milliseconds empty_read_pause{50};
  int max_empty_reads = 100;
  // Longest wait for one asynchronous engine result: the session's time-out ("ttl"). When it
  // passes the session ends with an error instead of holding its record forever.
  std::chrono::milliseconds async_wait{15000};
};

// The components around the worker. Every hook may stay empty: that part is switched off.
struct WorkerHooks {
  // One metering record (identity of the session, metering key, count).
  std::function<void(const ServiceInst::TaskAttrs& who, const std::string& key, int64_t count)>
      meter;
  // One metric of the framework's reporter: name, value and tags.
  std::function<void(const std::string& name, double value, const StrMap& tags)> metric;
  // The event record of the ended session (session id, headers, inputs, outputs).
  std::function<void(const std::string& hdl, const StrMap& headers,
                     const std::vector<eventStorage>& up, const std::vector<eventStorage>& down)>
      event_log;
  // Non-real-time tasks: mark the task running; complete items from their data sources; post
  // results (or an error, with no items) of a published session.
  std::function<void(ServiceInst& inst)> nrt_check;
  std::function<CodeErr(ServiceInst& inst, std::vector<buffer::DataMeta>& items)> nrt_fill;
  std::function<void(ServiceInst& inst, const std::vector<buffer::DataMeta>& items, int code,
                     const frame::Error& err)>
      post_back;
  // Ends and flushes a span (AIWrapper first, then AILoader).
  std::function<void(const SpanPtr& span)> end_span;
  // Runs the task body under the crash catcher's recovery.
  std::function<void(const std::function<void()>& body)> recover;
};

struct WorkerEnv {
  WorkerSettings settings;
  WorkerHooks hooks;
  base::Clock* clock =
      &base::Clock::Real();  // the empty-read pauses and asynchronous waits; not owned
};

// The pool's worker hook over env (shared by every session's worker).
std::function<void(ServiceInst& inst, const std::string& hdl, std::stop_token st)> MakeWorker(
    std::shared_ptr<const WorkerEnv> env);

// The error of an asynchronous engine that neither delivers nor closes its result queue within
// the session's time-out (code 10910).
const frame::Error& ErrAsyncWaitTimeout();

// "<text of err>;code=<code>": an engine error as the worker reports it.
frame::Error eventUsrErr(int code, const frame::Error& err);

// The worker of one session. hdl: the session handle when the worker started (the record's
// context may be cleared meanwhile).
class SessionWorker {
 public:
  SessionWorker(ServiceInst& inst, std::string hdl, std::stop_token st, const WorkerEnv& env);

  // The task body.
  void asyncCalc();
  // The streaming calculation.
  CodeErr sessionCalc();
  // One cycle of writing `inputs` and reading results; fin ends the session's loop.
  struct TaskResult {
    bool fin = false;
    int code = 0;
    frame::Error err;
    bool ok() const { return frame::PairOk(code, err); }
  };
  TaskResult metaTask(const std::vector<buffer::DataMeta>& inputs);
  // The one-shot calculation.
  CodeErr noneSessCalc();

 private:
  const UsrAct* Action(int event) const;
  // The detail lines' texts are built only when they are written.
  bool DebugOn() const { return inst_.log().Enabled(brask::utils::LogLevel::kDebug); }
  // Waits for the next asynchronous result: kOk, kClosed, kTimeout when the bound passed on the
  // clock, or kStopped when the session was reclaimed.
  base::PopStatus WaitAsync(ActMsg& out);
  // Hands one entry of result items on (post-back or output buffer).
  void SendOn(std::vector<buffer::DataMeta> items);
  // The steps of metaTask: write the entry (wrote_any: it gave the engine at least one item),
  // then, when the settings or the last input ask for it, read results until the session ends,
  // the entry is drained or the empty reads run out. Each Next* step fetches one result (the
  // asynchronous queue or one read action); an error ends the session (fin).
  TaskResult WriteInputs(const std::vector<buffer::DataMeta>& inputs, bool& wrote_any);
  bool AllInputsLast() const;  // every input stream has sent its last status
  TaskResult ReadResults(bool last, int code);
  TaskResult NextAsyncResult(bool last, ActMsg& result, bool& finished);
  TaskResult NextReadResult(ActMsg& result, int& code);
  // The steps of noneSessCalc: read the whole input, open the asynchronous queue when the
  // engine answers that way, run the one-shot execution (and wait for its asynchronous result),
  // then check and encode every result into one output entry.
  CodeErr OnceRead(std::vector<buffer::DataMeta>& got);
  CodeErr OnceOpenAsync();
  CodeErr OnceExec(const UsrAct& exec, std::vector<DataMeta> items, std::vector<int> ids,
                   ActMsg& resp);
  CodeErr OnceEncode(const std::vector<DataMeta>& results, std::vector<buffer::DataMeta>& out);
  CodeErr OnceEncodeItem(const DataMeta& item, std::vector<buffer::DataMeta>& out);
  bool async() const { return env_.settings.async_mode; }
  MediaOptions media() const { return {env_.settings.resample_able}; }
  void Meter();
  void Finish();

  ServiceInst& inst_;
  const std::string hdl_;
  std::stop_token st_;
  const WorkerEnv& env_;
  CodeErr outcome_;
};

}  // namespace vemor::instance
