// The one-shot calculation of a session's worker: one read of the whole input, one engine
// execution (or its asynchronous variant), every result checked and encoded into one entry of the
// output buffer (or posted back).
#include <chrono>

#include "brask/utils/logger.h"
#include "vemor/codec/codec.h"
#include "vemor/dp/resampler.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/worker.h"
#include "vemor/instance/worker_span.h"

namespace vemor::instance {

// Runs a one-shot request in a fixed order: read the input, turn it into engine items, open the
// reply queue if the session is asynchronous, load resources, execute, encode, send. The first
// failing step ends the run with its code, so SendOn is reached only with the complete list of
// encoded results. Data moves through locals, while inst_.work() carries the reply queue, the
// expected outputs and wrapperHdl. The queue has to exist before the engine runs, because the
// engine may answer from another thread at once.
CodeErr SessionWorker::noneSessCalc() {
  std::vector<buffer::DataMeta> got;
  if (CodeErr e = OnceRead(got); !e.ok()) return e;
  InputResult in = inputProc(inst_, got, media());
  if (!in.ok()) return {in.code, in.err};
  if (CodeErr e = OnceOpenAsync(); !e.ok()) return e;
  const UsrAct* exec = Action(EventUsrOnceExec);
  if (exec == nullptr) {
    inst_.log().Errorw("noneSessCalc can't find OnceExec Event to call");
    return {frame::kNilRegEvent, frame::ErrorNilRegEvent};
  }
  RespList loaded = ResourceLoad(inst_, hdl_);
  std::vector<int> ids;
  // Having no loaded list is not an error: ids stays empty and the engine still runs.
  if (loaded) {
    for (const Resp& r : *loaded) ids.push_back(r.Id);
    inst_.log().Debugw("EventOnceExec action personal", "ids", IdsText(ids));
  }
  // From here on the loaded resources go back on every way out.
  struct Unload {
    SessionWorker* w;
    // A reference is enough, since loaded is declared before unload and so outlives it. The
    // destructor runs after SendOn, which keeps the resources loaded through encoding and sending.
    const RespList& list;
    ~Unload() { ResourceUnload(w->inst_, w->hdl_, list); }
  } unload{this, loaded};

  ActMsg resp;
  if (CodeErr e = OnceExec(*exec, std::move(in.items), std::move(ids), resp); !e.ok()) return e;
  inst_.work().wrapperHdl = resp.WrapperHdl;
  std::vector<buffer::DataMeta> out;
  if (CodeErr e = OnceEncode(resp.DeliverData, out); !e.ok()) return e;
  SendOn(std::move(out));
  return {};
}

// Fills got only on success; on failure the caller's vector stays untouched.
CodeErr SessionWorker::OnceRead(std::vector<buffer::DataMeta>& got) {
  buffer::ReadResult rr = inst_.inputData.ReadDataWithTime(std::nullopt, st_);
  // An empty-buffer error is let through, so it ends at the check below as kInvalidData and not
  // with the buffer's own code.
  if (rr.err && !(rr.err == frame::ErrorSeqBufferEmpty)) {
    inst_.log().Errorw("noneSessCalc read data fail", "errNum", rr.err_num, "errInfo",
                       rr.err.ToString());
    return {rr.err_num, rr.err};
  }
  if (rr.list.empty()) {
    inst_.log().Errorw("noneSessCalc read invalid data, nil/empty data");
    return {frame::kInvalidData, frame::ErrorInvalidData};
  }
  // Recorded before the hook runs, so the input stays on the instance even when the hook fails.
  for (const buffer::DataMeta& item : rr.list) {
    inst_.AppendUpData(eventStorage{item.Data, item.DataId, item.Desc});
  }
  if (env_.hooks.nrt_fill) {
    CodeErr f = env_.hooks.nrt_fill(inst_, rr.list);
    if (!f.ok()) return f;
  }
  got = std::move(rr.list);
  return {};
}

// Does nothing for a synchronous session. Otherwise it keeps the queue in work().respChan, which
// OnceExec needs to close this request's own queue on giving up.
CodeErr SessionWorker::OnceOpenAsync() {
  if (!async()) return {};
  ChanResult q = AllocChan(hdl_);
  if (q.err) return {frame::kAsyncChanRepeat, q.err};
  inst_.work().respChan = q.amc;
  return {};
}

// Calls the engine action and, in asynchronous mode, then waits on the queue; the popped message
// replaces whatever the action itself returned. resp is written only on success.
CodeErr SessionWorker::OnceExec(const UsrAct& exec, std::vector<DataMeta> items,
                                std::vector<int> ids, ActMsg& resp) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  ActMsg m;
  m.DeliverData = std::move(items);
  m.Params = inst_.params();
  m.PersonIds = std::move(ids);
  ActResult r = exec(hdl_, m);
  // A call that fails outright is reported without waiting for the queue. The engine's own code
  // survives only in the text: code 7 with "bad" becomes "bad;code=7" under kEngineExec.
  if (!r.ok()) {
    inst_.log().Errorw("OnceExec action fail", "errNum", r.code, "errInfo", r.err.ToString(), "sid",
                       inst_.sid());
    return {frame::kEngineExec, eventUsrErr(r.code, r.err)};
  }
  if (async()) {
    ActMsg got;
    base::PopStatus s = WaitAsync(got);
    if (s == base::PopStatus::kStopped || s == base::PopStatus::kTimeout) {
      // The request gives up on the engine's answer: its queue closes now, so a late delivery is
      // refused (-1) and never reaches a later request of the same handle. The request's tag
      // stays with the engine until that delivery or the engine's close.
      AsyncChans().FreeChanIf(hdl_, inst_.work().respChan);
      const std::size_t abandoned = AsyncChans().AbandonedTags();
      if (s == base::PopStatus::kStopped) {
        inst_.log().Warnw("OnceExec async wait stopped", "sid", inst_.sid(), "abandoned",
                          abandoned);
        return {frame::kInstNotActive, frame::ErrorInstNotActive};
      }
      inst_.log().Errorw("OnceExec async wait timeout", "sid", inst_.sid(), "wait",
                         env_.settings.async_wait, "abandoned", abandoned);
      return {frame::kEngineAsyncResult, ErrAsyncWaitTimeout()};
    }
    // A queue closed without a message is neither a timeout nor a stop: an empty message takes its
    // place and the request succeeds with no results.
    r.resp = s == base::PopStatus::kOk ? std::move(got) : ActMsg{};
    if (r.resp.AsyncErr) {
      inst_.log().Errorw("OnceExec async callback error", "errInfo", r.resp.AsyncErr.ToString(),
                         "sid", inst_.sid());
      return {frame::kEngineAsyncResult, eventUsrErr(r.resp.AsyncCode, r.resp.AsyncErr)};
    }
  }
  // Measured from t0, so for an asynchronous engine the time includes the wait for its answer.
  spanExecPerf(inst_.span().get(), t0);
  resp = std::move(r.resp);
  return {};
}

// Stops at the first bad item. Entries already in out are then dropped by the caller, so no
// partial output is sent.
CodeErr SessionWorker::OnceEncode(const std::vector<DataMeta>& results,
                                  std::vector<buffer::DataMeta>& out) {
  inst_.work().downDatas.clear();
  out.reserve(results.size());
  for (const DataMeta& item : results) {
    if (CodeErr e = OnceEncodeItem(item, out); !e.ok()) return e;
  }
  return {};
}

CodeErr SessionWorker::OnceEncodeItem(const DataMeta& item, std::vector<buffer::DataMeta>& out) {
  // This has to come before the lookup below: a v1 session may start with no expected outputs, and
  // its result passes the check only after this call.
  if (inst_.work().pbVersion1) {
    CodeErr ce = enCodecV1(inst_, item);
    if (!ce.ok()) return ce;
  }
  auto ex = inst_.work().expect.find(item.DataId);
  if (ex == inst_.work().expect.end() || !ex->second) {
    inst_.log().Errorw("invalid expect", "key", item.DataId, "sid", inst_.sid());
    return {frame::kInvalidOutput, frame::ErrorInvalidOutput};
  }
  const protocol::MetaDesc& want = *ex->second;
  if (static_cast<int64_t>(want.dataType) != item.DataType) {
    inst_.log().Errorw("invalid expect type", "key", item.DataId, "type",
                       static_cast<int64_t>(want.dataType), "sid", inst_.sid());
    return {frame::kInvalidOutput, frame::ErrorInvalidOutput};
  }
  auto desc = std::make_shared<protocol::MetaDesc>();
  // Built as a fresh copy so that "seq" and "status" don't end up in the expected output. The
  // engine's own attributes are not carried over: an item with k=v against an expected k=expected
  // goes out with k=expected.
  desc->name = want.name;
  desc->dataType = want.dataType;
  desc->attribute = want.attribute;
  auto seq = inst_.work().outPutLastId.find(item.DataId);
  desc->attribute["seq"] = std::to_string(seq == inst_.work().outPutLastId.end() ? 0 : seq->second);
  desc->attribute["status"] = std::to_string(item.DataStatus);

  std::optional<std::string> data;
  // An empty result skips encoding and goes out with no data, but still with its description and
  // status.
  if (!item.Data.empty()) {
    base::Result<std::string> e = EncodeResult(inst_, item);
    if (!e.ok()) return CodeErr::FromStatus(e.status());
    data = std::move(*e);
  }
  buffer::DataMeta o;
  // Copied, not moved, because data is used again for the instance's record below.
  o.Data = data;
  o.DataId = item.DataId;
  o.FrameId = item.DataFrame;
  o.Status = item.DataStatus;
  o.DataType = item.DataType;
  o.Desc = desc;
  out.push_back(std::move(o));
  inst_.AppendDownData(eventStorage{std::move(data), item.DataId, std::move(desc)});
  return {};
}

}  // namespace vemor::instance
