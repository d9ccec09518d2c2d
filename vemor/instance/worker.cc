/*
 * Runs one session against the engine's registered actions, from creation to the closing report.
 * asyncCalc picks the path by session state and leaves the result in outcome_, which Finish then
 * turns into the exception, log, metric and span records. On the streaming path sessionCalc
 * creates the engine side, passes batches read from inputData to metaTask, and tears everything
 * down at the end. metaTask writes a batch, then fetches results either with a read action or from
 * the result queue, and SendOn passes them to the output buffer or the post_back hook. The stop
 * token reaches the blocking waits, so a reclaimed session does not hang in them.
 */
#include "vemor/instance/worker.h"

#include <cstdio>
#include <utility>

#include "brask/utils/logger.h"
#include "vemor/frame/secrets.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/worker_span.h"

namespace vemor::instance {

namespace {

using namespace std::chrono_literals;

// Built at the first call and kept for the life of the process, so callers can hold the reference.
const frame::Error& ErrNoWrite() {
  static const frame::Error e = frame::Error::New(std::string(frame::kTextNoEventWrite));
  return e;
}
const frame::Error& ErrNoRead() {
  static const frame::Error e = frame::Error::New(std::string(frame::kTextNoEventRead));
  return e;
}

}  // namespace

const frame::Error& ErrAsyncWaitTimeout() {
  static const frame::Error e = frame::Error::New("wait async result timeout, session timeout");
  return e;
}

// Keeps the engine's own code inside the error, because callers report a framework code next to
// it. If a write action returns code 7, the session's code is kEngineWrite and the 7 goes only
// into this error.
frame::Error eventUsrErr(int code, const frame::Error& err) {
  return frame::WrapEngineError(err.text(), code);
}

// The returned function holds a share of env, so the settings, hooks and clock outlive the
// SessionWorker that is given *env by reference.
std::function<void(ServiceInst&, const std::string&, std::stop_token)> MakeWorker(
    std::shared_ptr<const WorkerEnv> env) {
  return [env](ServiceInst& inst, const std::string& hdl, std::stop_token st) {
    SessionWorker w(inst, hdl, std::move(st), *env);
    w.asyncCalc();
  };
}

SessionWorker::SessionWorker(ServiceInst& inst, std::string hdl, std::stop_token st,
                             const WorkerEnv& env)
    : inst_(inst), hdl_(std::move(hdl)), st_(std::move(st)), env_(env) {}

// Gives null both for an event with no entry and for an entry holding an empty function, so a
// non-null result can be called. Callers treat null differently: create, debug and delete are
// skipped, while a missing write or read fails the session.
const UsrAct* SessionWorker::Action(int event) const {
  const auto& acts = inst_.usr_actions();
  auto it = acts.find(event);
  return it != acts.end() && it->second ? &it->second : nullptr;
}

// The work and Finish sit in one body so that the recover hook, when set, wraps the reporting as
// well as the calculation.
void SessionWorker::asyncCalc() {
  auto body = [this] {
    if (env_.hooks.nrt_check) env_.hooks.nrt_check(inst_);
    if (inst_.GetSessState() != protocol::LoaderInput::STREAM) {
      // The start signal comes from the request (or from the reclaim, which also stops us).
      bool v = false;
      (void)inst_.once_trig().Pop(v, st_);
      // Pop's result is not looked at, so this runs after a stop as well as after a real start
      // signal.
      outcome_ = noneSessCalc();
    } else {
      outcome_ = sessionCalc();
    }
    Finish();
  };
  if (env_.hooks.recover) {
    env_.hooks.recover(body);
  } else {
    body();
  }
}

// Splits meterParam at semicolons and reports the pieces with a known prefix whose counter is not
// zero. With "audioLen.a;bytes.b" (18 characters) the first piece ends at 10 and pos becomes 11;
// no further semicolon is found, so the second ends at 18 and pos becomes 19, which ends the loop.
// Sessions with other than exactly one decoder are not metered.
void SessionWorker::Meter() {
  if (inst_.work().decoder.size() != 1 || !env_.hooks.meter) return;
  const ServiceInst::TaskAttrs who = inst_.TaskAttr();
  const std::string& mp = inst_.work().meterParam;
  std::size_t pos = 0;
  while (pos <= mp.size()) {
    std::size_t semi = mp.find(';', pos);
    if (semi == std::string::npos) semi = mp.size();
    const std::string piece = mp.substr(pos, semi - pos);
    pos = semi + 1;
    if (piece.rfind("audioLen.", 0) == 0 && inst_.work().audioLen != 0) {
      env_.hooks.meter(who, piece, inst_.work().audioLen / 32000);
    } else if (piece.rfind("bytes.", 0) == 0 && inst_.work().bytes != 0) {
      env_.hooks.meter(who, piece, inst_.work().bytes);
    }
  }
}

// Runs after failed sessions too, so input already consumed is still metered. The spans are ended
// last because the steps before may still add tags to them.
void SessionWorker::Finish() {
  Meter();
  TraceSpan* dbg = inst_.span().get();
  const bool published = inst_.down_ctrl() == "async";
  if (!outcome_.ok()) {
    // The exception is stored before the signal, so a reader woken by it finds the error already
    // there.
    inst_.setExcp(outcome_.code, outcome_.err);
    inst_.outPutData.Signal();
    if (dbg != nullptr) {
      dbg->WithTag("error", std::string(outcome_.err.text()));
      dbg->WithTag("ret", std::to_string(outcome_.code));
    }
    if (published) {
      if (env_.hooks.post_back) env_.hooks.post_back(inst_, {}, outcome_.code, outcome_.err);
      inst_.log().Errorw("request fail with downMethod async", "code", outcome_.code, "err",
                         outcome_.err.ToString());
    }
  }
  // With "async" delivery the results went out through post_back, and the worker itself releases
  // the handle here.
  if (published) {
    (void)inst_.DataException(dbg);
    if (inst_.mngr != nullptr) (void)inst_.mngr->Release(hdl_);
  }
  if (env_.hooks.event_log) {
    ServiceInst::CatchTags t = inst_.CatchTag();
    // The record keeps no storage credentials of the inputs' descriptions in the clear.
    env_.hooks.event_log(inst_.sid(), t.header, MaskSecrets(t.datas),
                         MaskSecrets(inst_.work().downDatas));
  }
  if (env_.hooks.metric) {
    // The worker's own outcome: the request side may have recorded "inactive" (10101) for a
    // session that ended well, just by reading its last result first.
    const int ret = outcome_.ok() ? 0 : outcome_.code;
    env_.hooks.metric("label", 1,
                      {{"ret", std::to_string(ret)},
                       {"sid", inst_.sid()},
                       {"gray", env_.settings.gray ? "true" : "false"}});
  }
  if (env_.hooks.end_span) {
    env_.hooks.end_span(inst_.wrapper_span());
    env_.hooks.end_span(inst_.span());
  }
}

// Creates, loops over input, then tears down. Failures before the engine exists return early and
// undo only the resource load; once the loop is reached, errors leave it by break so that the
// debug, delete and unload steps below still run.
CodeErr SessionWorker::sessionCalc() {
  CodeErr res;
  RespList loaded;
  if (const UsrAct* create = Action(EventUsrNew)) {
    loaded = ResourceLoad(inst_, hdl_);
    std::vector<int> ids;
    if (loaded) {
      for (const Resp& r : *loaded) ids.push_back(r.Id);
      inst_.log().Debugw("EventNew action personal", "ids", IdsText(ids));
    }
    if (async()) {
      // The queue is in place before the create action runs, so a result the engine delivers early
      // has somewhere to go.
      ChanResult q = AllocChan(hdl_);
      if (q.err) {
        ResourceUnload(inst_, hdl_, loaded);
        return {frame::kAsyncChanRepeat, q.err};
      }
      inst_.work().respChan = q.amc;
    }
    ActMsg m;
    m.Params = inst_.params();
    m.PersonIds = ids;
    ActResult r = (*create)(hdl_, m);
    if (!r.ok()) {
      inst_.log().Errorw("EventNew action fail", "errNum", r.code, "errInfo", r.err.ToString(),
                         "sid", inst_.sid());
      ResourceUnload(inst_, hdl_, loaded);
      return {frame::kEngineCreate, eventUsrErr(r.code, r.err)};
    }
    if (DebugOn()) {
      inst_.log().Debugw("EventNew action detail", "inst", inst_.sid(), "params",
                         MapText(frame::MaskSecrets(inst_.params())), "wrapperHdl",
                         HdlText(r.resp.WrapperHdl));
    }
    // Later write, read, debug and delete messages carry this handle; it is how the engine finds
    // its session again.
    inst_.work().wrapperHdl = r.resp.WrapperHdl;
  }

  bool finished = false;
  while (inst_.sessAlive() && !finished && !st_.stop_requested()) {
    buffer::ReadResult rr = inst_.inputData.ReadDataWithTime(std::nullopt, st_);
    res = {rr.err_num, rr.err};
    // An empty buffer is not a failure: the loop goes round and checks again whether the session
    // is alive, finished or stopped.
    if (rr.err && !(rr.err == frame::ErrorSeqBufferEmpty)) {
      inst_.log().Errorw("read audio buffer fail", "errNum", rr.err_num, "errInfo",
                         rr.err.ToString(), "sid", inst_.sid());
      break;
    }
    if (rr.list.empty()) continue;
    for (const buffer::DataMeta& item : rr.list) {
      // Keeps just the latest status per stream, which is what AllInputsLast judges by.
      inst_.work().upStatus[item.DataId] = item.Status;
      inst_.AppendUpData(eventStorage{item.Data, item.DataId, item.Desc});
      if (inst_.log().Enabled(brask::utils::LogLevel::kInfo)) {
        inst_.log().Infow("calc read buffer", "stream", item.DataId, "frame", item.FrameId,
                          "status", item.Status, "sid", inst_.sid());
      }
    }
    if (env_.hooks.nrt_fill) {
      CodeErr f = env_.hooks.nrt_fill(inst_, rr.list);
      if (!f.ok()) {
        res = f;
        break;
      }
    }
    if (CodeErr ex = inst_.checkExcp(); !ex.ok()) {
      inst_.log().Errorw("sessionCalc checkExcp then exit", "sid", inst_.sid());
      res = ex;
      break;
    }
    TaskResult t = metaTask(rr.list);
    if (!t.ok()) {
      res = {t.code, t.err};
      break;
    }
    finished = t.fin;
    res = {t.code, frame::Error()};
  }

  // Must come before the delete action, since it still uses the engine's handle.
  if (const UsrAct* dbg = Action(EventUsrDebug)) {
    ActMsg m;
    m.WrapperHdl = inst_.work().wrapperHdl;
    ActResult r = (*dbg)(hdl_, m);
    spanDebugInfo(inst_.span().get(),
                  r.ok() ? r.resp.Debug : std::string(eventUsrErr(r.code, r.err).text()));
  }
  if (const UsrAct* del = Action(EventUsrDel)) {
    ActMsg m;
    m.WrapperHdl = inst_.work().wrapperHdl;
    (void)(*del)(hdl_, m);
    if (DebugOn()) {
      inst_.log().Debugw("EventDel action detail", "inst", inst_.sid(), "wrapperHdl",
                         HdlText(inst_.work().wrapperHdl));
    }
  }
  // The resources go after the delete action, so the engine does not lose them while its session
  // exists.
  ResourceUnload(inst_, hdl_, loaded);
  return res;
}

// The deadline is counted from this call, so a session with several results gets the full
// async_wait for each one.
base::PopStatus SessionWorker::WaitAsync(ActMsg& out) {
  const ResultQueuePtr q = inst_.work().respChan;
  if (!q) return base::PopStatus::kClosed;  // no queue: no result will ever come
  return q->PopUntil(out, *env_.clock, env_.clock->Now() + env_.settings.async_wait, st_);
}

// outPutId advances once per write to the output buffer, even for an empty list; results sent
// through post_back do not use it.
void SessionWorker::SendOn(std::vector<buffer::DataMeta> items) {
  if (inst_.down_ctrl() == "async") {
    if (env_.hooks.post_back) env_.hooks.post_back(inst_, items, 0, frame::Error());
    return;
  }
  (void)inst_.outPutData.WriteData(inst_.work().outPutId, std::move(items));
  ++inst_.work().outPutId;
}

// Without real_time_read, results are fetched only after the last input has been written; until
// then the batch ends here, unfinished. A batch that inputProc reduced to nothing does not count
// as last, whatever the stream statuses say.
SessionWorker::TaskResult SessionWorker::metaTask(const std::vector<buffer::DataMeta>& inputs) {
  bool wrote_any = false;
  TaskResult w = WriteInputs(inputs, wrote_any);
  if (!w.ok()) return w;
  const bool last = wrote_any && AllInputsLast();
  if (!env_.settings.real_time_read && !last) return {false, w.code, frame::Error()};
  return ReadResults(last, w.code);
}

SessionWorker::TaskResult SessionWorker::WriteInputs(const std::vector<buffer::DataMeta>& inputs,
                                                     bool& wrote_any) {
  InputResult in = inputProc(inst_, inputs, media());
  if (!in.ok()) return {true, in.code, in.err};
  const UsrAct* write = Action(EventUsrWrite);
  if (write == nullptr) return {true, frame::kEngineWrite, ErrNoWrite()};
  if (DebugOn()) {
    inst_.log().Debugw("EventWrite action detail", "inst", inst_.sid(), "wrapperHdl",
                       HdlText(inst_.work().wrapperHdl), "input", ItemsText(in.items));
  }
  ActMsg wm;
  wm.WrapperHdl = inst_.work().wrapperHdl;
  wm.DeliverData = in.items;
  // Timed on the real steady clock, not env_.clock, and recorded before the result is checked, so
  // failed writes are measured too.
  const SteadyTime wt = std::chrono::steady_clock::now();
  ActResult w = (*write)(hdl_, wm);
  spanWritePerf(inst_.span().get(), wt);
  if (!w.ok()) {
    inst_.log().Errorw("usrAction EventWrite fail", "errNum", w.code, "errInfo", w.err.ToString(),
                       "sid", inst_.sid());
    return {true, frame::kEngineWrite, eventUsrErr(w.code, w.err)};
  }
  wrote_any = !in.items.empty();
  return {false, w.code, frame::Error()};
}

// One open stream is enough for false: with "a" at its last status and "b" still running, the
// session goes on taking input.
bool SessionWorker::AllInputsLast() const {
  for (const auto& [id, status] : inst_.work().upStatus) {
    if (!IsLastStatus(status)) return false;
  }
  return true;
}

// Before the last input this makes a single pass. After it, the loop goes on until an item with a
// last status arrives, the queue closes, an error or stop occurs, or too many reads in a row were
// empty. With max_empty_reads 2, three empty reads are each followed by a pause and raise wait_cnt
// to 3; the fourth read is still sent on, then the loop returns.
SessionWorker::TaskResult SessionWorker::ReadResults(bool last, int code) {
  bool finished = false;
  int wait_cnt = 0;
  for (;;) {
    ActMsg result;
    TaskResult got =
        async() ? NextAsyncResult(last, result, finished) : NextReadResult(result, code);
    if (!got.ok()) return got;

    OutputResult out = outputProc(inst_, result.DeliverData);
    if (!out.ok()) return {true, out.code, out.err};
    // Statuses are checked before SendOn, which moves the items away.
    for (const buffer::DataMeta& o : out.items) {
      if (IsLastStatus(o.Status)) finished = true;
    }
    SendOn(std::move(out.items));

    if (finished || !last || wait_cnt > env_.settings.max_empty_reads) {
      return {finished, code, frame::Error()};
    }
    if (!result.DeliverData.empty()) {
      // Only consecutive empty reads count towards the limit, so a slow engine that keeps
      // producing is not cut off.
      wait_cnt = 0;
    } else {
      if (!env_.clock->SleepFor(env_.settings.empty_read_pause, st_)) {
        return {finished, code, frame::Error()};  // the session is being reclaimed
      }
      ++wait_cnt;
    }
  }
}

// Blocks only after the last input; earlier it takes what is already queued, so new input is not
// held up. A closed queue means no more results and sets finished, which is not an error.
SessionWorker::TaskResult SessionWorker::NextAsyncResult(bool last, ActMsg& result,
                                                         bool& finished) {
  if (last) {
    base::PopStatus s = WaitAsync(result);
    if (s == base::PopStatus::kClosed) {
      finished = true;
    } else if (s == base::PopStatus::kStopped) {
      return {true, frame::kInstNotActive, frame::ErrorInstNotActive};
    } else if (s == base::PopStatus::kTimeout) {
      inst_.log().Errorw("wait async result timeout", "sid", inst_.sid(), "wait",
                         env_.settings.async_wait);
      return {true, frame::kEngineAsyncResult, ErrAsyncWaitTimeout()};
    }
  } else if (inst_.work().respChan) {
    // The queue is tried before closed() is asked, so a result still queued at the close is
    // delivered first.
    if (auto v = inst_.work().respChan->TryPop()) {
      result = std::move(*v);
    } else if (inst_.work().respChan->closed()) {
      finished = true;
    }
  }
  // Checked for both the waiting and the non-waiting path; the engine's code is wrapped into the
  // error as for the other actions.
  if (result.AsyncErr) {
    inst_.log().Errorw("receive async callback error", "errInfo", result.AsyncErr.ToString(), "sid",
                       inst_.sid());
    return {true, frame::kEngineAsyncResult, eventUsrErr(result.AsyncCode, result.AsyncErr)};
  }
  return {};
}

// Replaces the caller's code with the read's own on success. It never sets finished: a session
// read this way ends by the status of its output items.
SessionWorker::TaskResult SessionWorker::NextReadResult(ActMsg& result, int& code) {
  const UsrAct* read = Action(EventUsrRead);
  if (read == nullptr) return {true, frame::kEngineRead, ErrNoRead()};
  ActMsg rm;
  rm.WrapperHdl = inst_.work().wrapperHdl;
  const SteadyTime rt = std::chrono::steady_clock::now();
  ActResult r = (*read)(hdl_, rm);
  spanReadPerf(inst_.span().get(), rt);
  if (!r.ok()) {
    inst_.log().Errorw("usrAction EventRead fail", "errNum", r.code, "errInfo", r.err.ToString(),
                       "sid", inst_.sid());
    return {true, frame::kEngineRead, eventUsrErr(r.code, r.err)};
  }
  if (DebugOn()) {
    inst_.log().Debugw("EventRead action detail", "inst", inst_.sid(), "wrapperHdl",
                       HdlText(inst_.work().wrapperHdl), "output", ItemsText(r.resp.DeliverData));
  }
  code = r.code;
  result = std::move(r.resp);
  return {};
}

}  // namespace vemor::instance
