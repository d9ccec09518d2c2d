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

CodeErr SessionWorker::noneSessCalc() {
  buffer::ReadResult rr = inst_.inputData.ReadDataWithTime(std::nullopt, st_);
  if (rr.err && !(rr.err == frame::ErrorSeqBufferEmpty)) {
    if (auto* l = inst_.log()) {
      l->Errorw("noneSessCalc read data fail", "errNum", rr.err_num, "errInfo", rr.err.ToString());
    }
    return {rr.err_num, rr.err};
  }
  if (rr.list.empty()) {
    if (auto* l = inst_.log()) l->Errorw("noneSessCalc read invalid data, nil/empty data");
    return {frame::kInvalidData, frame::ErrorInvalidData};
  }
  for (const buffer::DataMeta& item : rr.list) {
    inst_.AppendUpData(eventStorage{item.Data, item.DataId, item.Desc});
  }
  if (env_.hooks.nrt_fill) {
    CodeErr f = env_.hooks.nrt_fill(inst_, rr.list);
    if (!f.ok()) return f;
  }
  InputResult in = inputProc(inst_, rr.list, media());
  if (!in.ok()) return {in.code, in.err};
  if (async()) {
    ChanResult q = AllocChan(hdl_);
    if (q.err) return {frame::kAsyncChanRepeat, q.err};
    inst_.respChan = q.amc;
  }
  const UsrAct* exec = Action(EventUsrOnceExec);
  if (exec == nullptr) {
    if (auto* l = inst_.log()) l->Errorw("noneSessCalc can't find OnceExec Event to call");
    return {frame::kNilRegEvent, frame::ErrorNilRegEvent};
  }
  RespList loaded = ResourceLoad(inst_, hdl_);
  std::vector<int> ids;
  if (loaded) {
    for (const Resp& r : *loaded) ids.push_back(r.Id);
    if (auto* l = inst_.log()) l->Debugw("EventOnceExec action personal", "ids", IdsText(ids));
  }
  // From here on the loaded resources go back on every way out.
  struct Unload {
    SessionWorker* w;
    const RespList& list;
    ~Unload() { ResourceUnload(w->inst_, w->hdl_, list); }
  } unload{this, loaded};

  const SteadyTime t0 = std::chrono::steady_clock::now();
  ActMsg m;
  m.DeliverData = std::move(in.items);
  m.Params = inst_.params;
  m.PersonIds = ids;
  ActResult r = (*exec)(hdl_, m);
  if (!r.ok()) {
    if (auto* l = inst_.log()) {
      l->Errorw("OnceExec action fail", "errNum", r.code, "errInfo", r.err.ToString(), "sid",
                inst_.instHdl);
    }
    return {frame::kEngineExec, eventUsrErr(r.code, r.err)};
  }
  if (async()) {
    ActMsg got;
    base::PopStatus s = WaitAsync(got);
    if (s == base::PopStatus::kStopped) return {frame::kInstNotActive, frame::ErrorInstNotActive};
    if (s == base::PopStatus::kTimeout) {
      if (auto* l = inst_.log()) {
        l->Errorw("OnceExec async wait timeout", "sid", inst_.instHdl, "wait",
                  env_.settings.async_wait);
      }
      return {frame::kEngineAsyncResult, ErrAsyncWaitTimeout()};
    }
    r.resp = s == base::PopStatus::kOk ? std::move(got) : ActMsg{};
    if (r.resp.AsyncErr) {
      if (auto* l = inst_.log()) {
        l->Errorw("OnceExec async callback error", "errInfo", r.resp.AsyncErr.ToString(), "sid",
                  inst_.instHdl);
      }
      return {frame::kEngineAsyncResult, eventUsrErr(r.resp.AsyncCode, r.resp.AsyncErr)};
    }
  }
  spanExecPerf(inst_.debug.get(), t0);
  inst_.wrapperHdl = r.resp.WrapperHdl;
  const std::vector<DataMeta>& results = r.resp.DeliverData;
  inst_.downDatas.clear();
  inst_.downDatas.reserve(results.size());
  std::vector<buffer::DataMeta> out;
  out.reserve(results.size());
  for (const DataMeta& item : results) {
    if (inst_.pbVersion1) {
      CodeErr ce = enCodecV1(inst_, item);
      if (!ce.ok()) return ce;
    }
    auto ex = inst_.expect.find(item.DataId);
    if (ex == inst_.expect.end() || !ex->second) {
      if (auto* l = inst_.log()) l->Errorw("invalid expect", "key", item.DataId, "sid", inst_.instHdl);
      return {frame::kInvalidOutput, frame::ErrorInvalidOutput};
    }
    const protocol::MetaDesc& want = *ex->second;
    if (static_cast<int64_t>(want.dataType) != item.DataType) {
      if (auto* l = inst_.log()) {
        l->Errorw("invalid expect type", "key", item.DataId, "type",
                  static_cast<int64_t>(want.dataType), "sid", inst_.instHdl);
      }
      return {frame::kInvalidOutput, frame::ErrorInvalidOutput};
    }
    auto desc = std::make_shared<protocol::MetaDesc>();
    desc->name = want.name;
    desc->dataType = want.dataType;
    desc->attribute = want.attribute;
    auto seq = inst_.outPutLastId.find(item.DataId);
    desc->attribute["seq"] = std::to_string(seq == inst_.outPutLastId.end() ? 0 : seq->second);
    desc->attribute["status"] = std::to_string(item.DataStatus);

    std::optional<std::string> data;
    if (!item.Data.empty()) {
      std::string block = item.Data;
      auto rs = inst_.outdpar.find(item.DataId);
      if (rs != inst_.outdpar.end() && rs->second) block = rs->second->ProcessInt(0, block);
      auto enc = inst_.encoder.find(item.DataId);
      if (enc != inst_.encoder.end() && enc->second) {
        const bool last = item.DataStatus == 2 || item.DataStatus == 3;
        base::Result<std::string> e = enc->second->Encode(block, last);
        if (!e.ok()) {
          base::Status st = e.status();
          if (auto* l = inst_.log()) {
            l->Errorw("codec::Encode fail", "errNum", st.code(), "errInfo", st.text(), "sid",
                      inst_.instHdl);
          }
          return CodeErr::FromStatus(st);
        }
        block = std::move(*e);
      }
      data = std::move(block);
    }
    buffer::DataMeta o;
    o.Data = data;
    o.DataId = item.DataId;
    o.FrameId = item.DataFrame;
    o.Status = item.DataStatus;
    o.DataType = item.DataType;
    o.Desc = desc;
    out.push_back(std::move(o));
    inst_.downDatas.push_back(eventStorage{std::move(data), item.DataId, std::move(desc)});
  }
  SendOn(std::move(out));
  return {};
}

}  // namespace vemor::instance
