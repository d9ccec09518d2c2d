/*
 * Takes one reusable session record through its life. ResLoad clears it, copies in the request and
 * starts encoders and worker; DataReq then queues input for that worker and DataResp reads its
 * output, until BeginFini and FiniUntil stop it. Failures go through setExcp, and both data calls
 * look at checkExcp first. start_mu_ keeps start and finish apart, end_mu_ ties the worker count
 * to the orphan callback, thread_mu_ guards the thread object, ctx_mu_ the ids and spans, and
 * tag_mu_ the headers, parameters and kept input.
 */
#include "vemor/instance/service_inst.h"

#include <condition_variable>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/map_find.h"
#include "brask/utils/logger.h"
#include "vemor/codec/codec.h"
#include "vemor/dp/resampler.h"

namespace vemor::instance {

namespace {

// "invalid downMethod": results to be published while no RabbitMQ host is configured.
const frame::Error& ErrInvalidDownMethod() {
  static const frame::Error e = frame::Error::New(std::string(frame::kTextInvalidDownMethod));
  return e;
}

// Two entries a and b with values 1 and 2 give "a=1;b=2"; an empty map gives an empty string.
// Separators inside values are not escaped, so the text is for reading, not for parsing back.
std::string Joined(const StrMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ";";
    out += k + "=" + v;
  }
  return out;
}

// The request's meta data as tags of the request span.
void spanReqMeta(TraceSpan* span, const StrMap* proto, const protocol::LoaderInput* input) {
  if (span == nullptr || input == nullptr) return;
  span->WithTag("serviceId", input->serviceId);
  span->WithTag("serviceName", input->serviceName);
  span->WithTag("sessState", std::to_string(static_cast<int32_t>(input->state)));
  span->WithTag("protocol", proto ? Joined(*proto) : std::string());
  // Parameters and headers appear twice: once as a tag per key for searching, once joined under a
  // single tag.
  for (const auto& [k, v] : input->params) span->WithTag(k, v);
  span->WithTag("parameter", Joined(input->params));
  for (const auto& [k, v] : input->headers) span->WithTag(k, v);
  span->WithTag("header", Joined(input->headers));
  for (const auto& e : input->expect) {
    std::string v = "name=" + e.name + ";type=" + std::to_string(static_cast<int32_t>(e.dataType));
    for (const auto& [k, a] : e.attribute) v += ";" + k + "=" + a;
    span->WithTag("expect", v);
  }
}

std::string Header(const StrMap& h, const char* key) {
  const std::string* v = base::FindText(h, key);
  return v ? *v : std::string();
}

// Starts the encoder of one expected output from its attributes.
base::Result<std::unique_ptr<codec::Instance>> StartEncoder(const protocol::AllAttr& attr) {
  // Each codec constructor returns its own result type; this turns them into one result over the
  // common base and passes an error status through unchanged.
  auto up = [](auto r) -> base::Result<std::unique_ptr<codec::Instance>> {
    if (!r.ok()) return r.status();
    return std::unique_ptr<codec::Instance>(std::move(*r));
  };
  if (auto* t = std::get_if<protocol::TextAttr>(&attr)) {
    return up(codec::NewTxtcodec(t->Encoding, t->Compress));
  }
  if (auto* a = std::get_if<protocol::AudioAttr>(&attr)) {
    return up(codec::NewAucodec(a->Encoding, a->SampleRate, a->FrameSize));
  }
  if (auto* i = std::get_if<protocol::ImageAttr>(&attr)) {
    return up(codec::NewImgcodec(i->Encoding));
  }
  if (auto* v = std::get_if<protocol::VideoAttr>(&attr)) {
    return up(codec::NewVdcodec(v->Encoding, v->FrameRate, v->Width, v->Height));
  }
  return base::Status("no encoder for this data type", frame::kInvalidData);  // not reached
}

}  // namespace

ServiceInst::ServiceInst() = default;

// The worker's closure holds a reference to the record, so the last reference can be dropped on
// the worker's own thread. Joining there would wait for itself, hence the detach.
ServiceInst::~ServiceInst() {
  std::lock_guard lk(thread_mu_);
  if (worker_.joinable()) {
    if (worker_.on_this_thread()) {
      worker_.detach();  // the last owner was the worker itself
    } else {
      worker_.request_stop();
      worker_.join();
    }
  }
}

CodeErr ServiceInst::Init(ActionTable acts, InstTools tools) {
  inputData.Init(kInputWaitMs, kInputSlots, 0);
  outPutData.Init(0, kOutputSlots, 0);
  inputData.SetClock(*tools.clock);
  outPutData.SetClock(*tools.clock);
  // The buffers' warning sinks hold the logger weakly: they do not prolong its life, and a warning
  // that comes after it is gone is dropped.
  std::weak_ptr<brask::utils::Logger> wl = tools.log;
  auto warn = [wl](const std::string& text) {
    if (auto l = wl.lock()) l->Warnw(text);
  };
  inputData.SetWarnSink(warn);
  outPutData.SetWarnSink(warn);
  log_ = LogHandle(tools.log);
  // The clock and logger are read from tools above, so the move has to come after them.
  tools_ = std::move(tools);
  usrActions = std::move(acts);
  setAlive(true);
  return {};
}

// The deadline is taken after BeginFini, so time spent there waiting for a session start does not
// shorten the worker's wait.
bool ServiceInst::Fini(std::chrono::milliseconds wait) {
  BeginFini();
  return FiniUntil(clock().Now() + wait);
}

// Setting finished_ under start_mu_ leaves two cases: a start already under way completes and its
// worker gets the stop below, or a later one sees the flag and is refused. The trigger, the alive
// flag and the stop request then each end a different kind of wait in the worker.
void ServiceInst::BeginFini() {
  {
    std::lock_guard start(start_mu_);  // a session start in progress completes first
    finished_ = true;
  }
  OfferOnceTrig();
  setAlive(false);
  RequestStop();
}

// Returns true when the worker has ended and the record was cleared, false when the thread was let
// go and the record left untouched for it.
bool ServiceInst::FiniUntil(base::Clock::time_point deadline) {
  if (!WaitWorkerUntil(deadline)) {
    std::lock_guard lk(end_mu_);
    // The worker may have ended between the timed-out wait and this lock, so the count is read
    // again; at zero the normal clearing goes on.
    if (instWg.count() > 0) {
      // The worker is stuck in a call; it keeps the record (it holds a reference) and its
      // buffers, and nothing runs when it ends.
      detached_ = true;
      orphan_ = nullptr;
      // This takes thread_mu_ while end_mu_ is held. Code that took them the other way round could
      // deadlock with it.
      std::lock_guard tl(thread_mu_);
      if (worker_.joinable()) worker_.detach();
      return false;
    }
  }
  JoinFinishedWorker();
  release();
  outPutData.Fini();
  inputData.Fini();
  usrActions.clear();
  return true;
}

void ServiceInst::RequestStop() {
  std::lock_guard tl(thread_mu_);
  if (worker_.joinable()) worker_.request_stop();
}

// On a time-out the callback is stored under the same lock that saw the worker still running. The
// worker therefore either was seen to end, and the callback is not used, or finds it when it
// finishes. A later call replaces an earlier callback.
bool ServiceInst::WaitWorkerUntil(base::Clock::time_point deadline, std::function<void()> orphan) {
  std::unique_lock lk(end_mu_);
  if (clock().WaitUntil(end_cv_, lk, deadline, {}, [&] { return instWg.count() == 0; })) {
    return true;
  }
  orphan_ = std::move(orphan);
  return false;
}

// False means that fn was not taken and will not run, because no worker is running or FiniUntil
// has given it up; the caller then has to act itself.
bool ServiceInst::OnWorkerEnd(std::function<void()> fn) {
  std::lock_guard lk(end_mu_);
  if (instWg.count() == 0 || detached_) return false;
  orphan_ = std::move(fn);
  return true;
}

// The join happens with thread_mu_ held, so RequestStop and WakeWorker block meanwhile; the
// callers here come only once the worker is no longer counted. On the worker's own thread, for
// instance from an orphan callback, it does nothing.
void ServiceInst::JoinFinishedWorker() {
  std::lock_guard tl(thread_mu_);
  if (worker_.joinable() && !worker_.on_this_thread()) worker_.join();
}

void ServiceInst::StartWorker(const std::string& hdl, bool wake) {
  JoinFinishedWorker();
  // Counted before the thread exists, so that a waiter cannot see zero between the start and the
  // worker's first step.
  instWg.Add(1);
  {
    std::lock_guard lk(end_mu_);
    orphan_ = nullptr;
    detached_ = false;
  }
  // A one-shot worker's first step is to wait for its start signal: its thread is woken by that
  // signal (or a stop) instead, one task switch fewer per request. A streaming one left unwoken
  // is woken once its first input is there.
  const bool once = GetSessState() == protocol::LoaderInput::ONCE;
  std::lock_guard tl(thread_mu_);
  // Capturing shared_from_this() keeps the record alive while the worker runs and requires that it
  // is owned by a shared_ptr. Without a worker hook, a one-shot session waits for its trigger and
  // a streaming one until it is no longer alive; a stop ends either wait.
  worker_.Run(
      [self = shared_from_this(), hdl](std::stop_token st) {
        if (self->tools_.hooks.worker) {
          self->tools_.hooks.worker(*self, hdl, st);
        } else if (self->GetSessState() == protocol::LoaderInput::ONCE) {
          bool v = false;
          (void)self->onceTrig.Pop(v, st);  // the start signal, or the reclaim's stop
        } else {
          std::unique_lock lk(self->alive_mu_);
          self->alive_cv_.wait(lk, st, [&] { return !self->alive.load(); });
        }
        // The session's asynchronous result queue goes with its worker: a late delivery for this
        // handle finds no queue (-1) instead of filling one that nobody reads.
        if (self->work_.respChan) AsyncChans().FreeChanIf(hdl, self->work_.respChan);
        std::function<void()> orphan;
        {
          // Counting down and taking the callback are one step under end_mu_, matching
          // WaitWorkerUntil and OnWorkerEnd. Split apart, a callback could be stored after the
          // worker had looked for it.
          std::lock_guard lk(self->end_mu_);
          self->instWg.Done();
          orphan.swap(self->orphan_);
          self->end_cv_.notify_all();
        }
        // Runs after end_mu_ is released, so the callback may call methods that take that lock.
        if (orphan) orphan();
      },
      /*wake=*/wake && !once);
}

void ServiceInst::WakeWorker() {
  std::lock_guard tl(thread_mu_);
  worker_.Wake();
}

void ServiceInst::OfferOnceTrig() {
  (void)onceTrig.TryPush(true);
  // The signal is in place before the wake, so a one-shot worker that was started asleep finds it
  // at its first step.
  std::lock_guard tl(thread_mu_);
  worker_.Wake();
}

// ---- guarded flags ----

bool ServiceInst::sessAlive() const { return alive.load(); }

bool ServiceInst::setAlive(bool value) {
  bool old;
  {
    // The flag is atomic, yet it changes under the mutex: otherwise a worker that had just tested
    // it but was not yet waiting could miss the notification.
    std::lock_guard lk(alive_mu_);
    old = alive.exchange(value);
  }
  alive_cv_.notify_all();
  return old;
}

void ServiceInst::setExcp(int code, frame::Error err) {
  std::unique_lock lk(excpLock);
  // The first error stays until resetExcp; later ones are usually its consequences and would hide
  // the cause. The test is on the error, not on the code.
  if (excpErr) return;
  excpNum = code;
  excpErr = std::move(err);
}

CodeErr ServiceInst::checkExcp() const {
  std::shared_lock lk(excpLock);
  return {excpNum, excpErr};
}

void ServiceInst::resetExcp() {
  std::unique_lock lk(excpLock);
  excpNum = 0;
  excpErr = frame::Error();
}

std::string ServiceInst::context() const {
  std::lock_guard lk(ctx_mu_);
  return context_;
}

void ServiceInst::set_context(std::string hdl) {
  std::lock_guard lk(ctx_mu_);
  context_ = std::move(hdl);
}

bool ServiceInst::Retain(const eventStorage& e, std::size_t& held) {
  if (!settings().retain_items) return false;
  const std::size_t size = e.data ? e.data->size() : 0;
  // Comparing with the remaining room avoids a sum that could overflow, and the first test keeps
  // the subtraction from going below zero. With a cap of 100 and 70 held, 30 more bytes fit (70 <=
  // 70) and 31 do not (70 <= 69 fails).
  if (size <= settings().retain_bytes && held <= settings().retain_bytes - size) {
    held += size;
    return true;
  }
  // exchange lets only the first refusal since the last release() write the warning.
  if (!retain_dropped_.exchange(true)) {
    log().Warnw("session items over the retention cap are not kept", "sid", sid(), "retainBytes",
                settings().retain_bytes);
  }
  return false;
}

void ServiceInst::AppendUpData(eventStorage e) {
  // CatchTag copies upDatas under this lock. Retain may call sid(), which takes ctx_mu_, so
  // tag_mu_ must not be requested while ctx_mu_ is held.
  std::lock_guard lk(tag_mu_);
  if (Retain(e, up_bytes_)) upDatas.push_back(std::move(e));
}

void ServiceInst::AppendDownData(eventStorage e) {
  if (Retain(e, down_bytes_)) work().downDatas.push_back(std::move(e));
}

// ---- session start and clearing ----

void ServiceInst::release() {
  WorkerState& w = work_;
  for (auto* m : {&w.encoder, &w.decoder}) {
    for (auto& [name, inst] : *m) {
      if (inst) (void)inst->Close();
    }
  }
  for (auto* m : {&w.dpar, &w.outdpar}) {
    for (auto& [name, rs] : *m) {
      if (!rs) continue;
      if (auto st = rs->Destroy(); !st.ok()) {
        log().Errorw("service inst resample destroy fail", "err", st.text(), "inst", instHdl);
      }
    }
  }
  (void)onceTrig.TryPop();
  w.encoder.clear();
  w.decoder.clear();
  w.dpar.clear();
  w.outdpar.clear();
  outPutData.Release();
  inputData.Release();
  {
    std::lock_guard lk(ctx_mu_);
    // Only the sid is cleared. The handle in context_ stays, because ResLoad calls release() and
    // afterwards still reads context() to start the worker.
    instHdl.clear();
  }
  w.spanMeta.clear();
  w.meterParam.clear();
  w.wrapperHdl = std::string();
  w.outPutId = 0;
  w.outPutLastId.clear();
  w.perCnt = 0;
  w.nrtTime = 0;
  w.audioLen = 0;
  w.bytes = 0;
  w.nrtDegrade = false;
  {
    std::lock_guard lk(tag_mu_);
    upDatas.clear();
    up_bytes_ = 0;
  }
  w.downDatas.clear();
  down_bytes_ = 0;
  retain_dropped_ = false;
  w.respChan.reset();
  w.upStatus.clear();
  w.expect.clear();
  w.pbVersion1 = false;
  // The record stays inactive until ResLoad has got through all its checks, so a start that fails
  // on the way leaves it refusing data.
  setAlive(false);
}

CodeErr ServiceInst::ResLoad(const StrMap* proto, const protocol::LoaderInput* input, SpanPtr span,
                             const std::string& pbv, const std::string& want_hdl, bool wake) {
  // Held for the whole start, so BeginFini cannot slip in between the finished_ test and the
  // launch of the worker.
  std::lock_guard start(start_mu_);
  // A record whose worker still runs (a second start of one session) is not started again:
  // waiting for that worker here could wait for ever.
  if (finished_ || (!want_hdl.empty() && context() != want_hdl) || worker_running()) {
    return {frame::kInstNotActive, frame::ErrorInstNotActive};
  }
  // A handle whose result queue is still held (a worker of its previous session still runs)
  // cannot get a queue of its own: the start is refused now, not at the worker's first step.
  if (settings().async_mode && !AsyncChans().QueryChan(context()).err) {
    return {frame::kAsyncChanRepeat, errRepeat};
  }
  // A worker of the previous session has ended (the pool reclaimed the record after it);
  // join its thread before the record is cleared.
  JoinFinishedWorker();
  // Besides the old session's codecs and buffers this takes a leftover start signal out of
  // onceTrig, which would otherwise start the next one-shot worker before its input.
  release();
  spanReqMeta(span.get(), proto, input);
  WorkerState& w = work_;
  w.spanMeta = span ? span->Meta() : std::string();
  SpanPtr dbg = span ? span->NewChild("AILoader") : span;
  SpanPtr dbgw = dbg ? dbg->NewChild("AIWrapper") : dbg;
  set_spans(dbg, dbgw);

  static const protocol::LoaderInput kNoInput;
  const protocol::LoaderInput& in = input ? *input : kNoInput;
  {
    std::lock_guard lk(tag_mu_);
    headers_ = in.headers;
    params_ = in.params;
    // Header pass: a named header becomes a parameter unless that parameter exists.
    for (const auto& name : settings().header_pass) {
      // The request's own parameter wins over the header. A listed header that the request lacks
      // still creates the parameter, with an empty value.
      if (params_.count(name)) continue;
      params_[name] = Header(headers_, name.c_str());
    }
  }
  sessType = in.state;
  w.outdpar.clear();
  w.expect.clear();
  for (const auto& e : in.expect) w.expect[e.name] = std::make_shared<const protocol::MetaDesc>(e);
  w.pbVersion1 = pbv == "v1";
  // DataReq converts sync_id through the same two casts, so base and incoming ids stay comparable;
  // a negative id such as -1 becomes the largest 64-bit value in both places.
  inputData.SetBase(static_cast<uint64_t>(static_cast<int64_t>(in.sync_id)));
  w.dpar.clear();
  w.decoder.clear();
  w.encoder.clear();
  w.outPutLastId.clear();
  w.outPutId = 0;

  // If a later output fails, the encoders already started stay in the record, and the next
  // release() closes them.
  for (const auto& [name, desc] : w.expect) {
    // Only text, audio, image and video outputs have encoders; anything else fails the start
    // without a log entry.
    const protocol::AllAttr attr = protocol::GetAllAttr(*desc);
    if (std::holds_alternative<std::monostate>(attr)) {
      return {frame::kInvalidData, frame::ErrorInvalidData};
    }
    auto r = StartEncoder(attr);
    if (r.ok()) {
      w.encoder[name] = std::move(*r);
      continue;
    }
    const base::Status st = r.status();
    if (span) {
      span->WithTag("code", std::to_string(st.code()));
      span->WithTag("error", st.text());
    }
    log().Errorw("codec start fail", "code", st.code(), "error", st.text(), "name", name);
    return CodeErr::FromStatus(st);
  }

  {
    std::lock_guard lk(ctx_mu_);
    uid = Header(headers_, "uid");
    appid = Header(headers_, "appid");
    cloudId = Header(headers_, "cloud_id");
    composeId = Header(headers_, "compose_id");
    svcId = in.serviceId;
    instHdl = Header(headers_, "sid");
    downCtrl = Header(headers_, "downMethod");
  }
  w.meterParam = Header(headers_, "meter_param");
  if (down_ctrl() == "async" && settings().rabbit_host.empty()) {
    return {frame::kInvalidOutput, ErrInvalidDownMethod()};
  }
  w.upStatus.clear();
  const std::string hdl = context();
  if (tools_.hooks.fetch) {
    ResourceFetch f =
        tools_.hooks.fetch(headers_, params_, hdl, settings().res_per_timeout_ms, dbg);
    w.perResp = std::move(f.perResp);
    w.perCnt = f.perCnt;
  } else {
    // With perResp empty and a count of 0, ResourceLoad returns null without waiting.
    w.perResp.reset();
    w.perCnt = 0;
  }
  // Must come before the worker starts: a streaming worker without a hook ends as soon as it finds
  // the session not alive.
  setAlive(true);
  StartWorker(hdl, wake);
  return {};
}

// ---- request-side hand-over ----

CodeErr ServiceInst::DataReq(const protocol::LoaderInput* input, TraceSpan* span) {
  // A recorded failure comes first, so the caller learns the cause; the alive test below would
  // return plain success for the same dead session.
  CodeErr ex = checkExcp();
  if (!ex.ok()) {
    log().Errorw("DataReq Check Goroutine Error", "errNum", ex.code, "errInfo", ex.err.ToString(),
                 "sid", sid());
    if (span) {
      span->WithTag("errNum", std::to_string(ex.code));
      span->WithTag("errInfo", ex.err.ToString());
      span->WithTag("location", "DataReq::checkExcp");
    }
    return ex;
  }
  // Input for a session that is no longer alive is dropped without an error.
  if (!sessAlive() || input == nullptr) return {};
  std::vector<buffer::DataMeta> items;
  items.reserve(input->pl.size());
  for (const auto& pl : input->pl) {
    const protocol::MetaDesc& meta = pl.GetMeta();
    protocol::BaseAttr b = protocol::GetBaseAttr(meta);
    buffer::DataMeta item;
    item.DataId = b.Name;
    item.DataType = b.Type;
    item.FrameId = static_cast<uint64_t>(b.Seq);
    item.Status = b.Status;
    item.Data = pl.data;
    item.Desc = std::make_shared<const protocol::MetaDesc>(meta);
    items.push_back(std::move(item));
  }
  int code = inputData.WriteData(static_cast<uint64_t>(static_cast<int64_t>(input->sync_id)),
                                 std::move(items));
  // Signalled after the write, so the worker that wakes up finds its input in the buffer. The
  // signal is given even when the write returned an error code.
  if (input->state == protocol::LoaderInput::ONCE) OfferOnceTrig();
  if (code == frame::kSeqBufferFull) return {code, frame::ErrorSeqBufferFull};
  return {code, frame::Error()};
}

ServiceInst::RespResult ServiceInst::DataResp(uint64_t timeout_ms, TraceSpan* span) {
  RespResult res;
  CodeErr ex = checkExcp();
  if (!ex.ok()) {
    log().Errorw("DataResp Check Goroutine Error", "errNum", ex.code, "errInfo", ex.err.ToString(),
                 "sid", sid());
    if (span) {
      span->WithTag("errNum", std::to_string(ex.code));
      span->WithTag("errInfo", ex.err.ToString());
      span->WithTag("location", "DataResp::checkExcp");
    }
    res.output.code = ex.code;
    if (ex.err) res.output.err = std::string(ex.err.text());
    res.code = ex.code;
    res.err = ex.err;
    return res;
  }
  // With "async" the results leave through dataPostBack, so there is nothing to read here and the
  // answer stays empty.
  if (!sessAlive() || down_ctrl() == "async") return res;

  buffer::ReadResult r = outPutData.ReadDataWithTime(timeout_ms);
  // An empty buffer at the end of the wait is no failure in itself and falls through to the next
  // branch.
  if (r.err && !(r.err == frame::ErrorSeqBufferEmpty)) {
    // The worker may have failed while the read was waiting, so the error is asked for again; a
    // recorded one says more than the buffer's.
    CodeErr rec = checkExcp();
    if (rec.err) {
      res.code = rec.code;
      res.err = rec.err;
    } else {
      res.code = frame::kInstNotActive;
      res.err = r.err;
    }
  } else if (r.list.empty()) {
    CodeErr rec = checkExcp();
    res.code = rec.code;
    res.err = rec.err;
  } else {
    for (auto& item : r.list) {
      protocol::Payload p;
      if (item.Desc) p.meta = *item.Desc;
      if (item.Data) p.data = std::move(*item.Data);
      res.output.pl.push_back(std::move(p));
    }
    // The answer takes the status of its last item, as ResultMessage does for posted results.
    res.output.status = static_cast<protocol::LoaderOutput::RespStatus>(r.list.back().Status);
  }
  res.output.code = res.code;
  if (res.err) res.output.err = std::string(res.err.text());
  // A streaming caller may get an empty answer and simply ask again, but for a one-shot session no
  // output within the wait counts as a time-out.
  if (!res.err && res.output.pl.empty() && GetSessState() == protocol::LoaderInput::ONCE) {
    res.code = frame::kOnceExecTimeout;
    res.err = frame::ErrorOnceExecTimeout;
  }
  return res;
}

CodeErr ServiceInst::DataException(TraceSpan*) {
  // setAlive returns the old value, so only the call that ends the session records the error;
  // repeats do nothing, and setExcp keeps an earlier cause.
  if (setAlive(false)) setExcp(frame::kInstNotActive, frame::ErrorInstNotActive);
  return {};
}

ServiceInst::TaskAttrs ServiceInst::TaskAttr() const {
  std::lock_guard lk(ctx_mu_);
  return {svcId, appid, uid, cloudId, composeId};
}

void ServiceInst::WrapperTraceTag(const std::string& key, const std::string& value) {
  if (!settings().wrapper_trace) return;
  if (SpanPtr s = wrapper_span()) s->WithTag(key, value);
}

ServiceInst::CatchTags ServiceInst::CatchTag() const {
  std::lock_guard lk(tag_mu_);
  // All three are copies made under one lock, so they belong together and stay readable while the
  // session goes on.
  return {headers_, params_, upDatas};
}

StrMap ServiceInst::params() const {
  std::lock_guard lk(tag_mu_);
  return params_;
}

SpanPtr ServiceInst::span() const {
  std::lock_guard lk(ctx_mu_);
  return debug;
}

SpanPtr ServiceInst::wrapper_span() const {
  std::lock_guard lk(ctx_mu_);
  return debugWrapper;
}

void ServiceInst::set_spans(SpanPtr loader, SpanPtr wrapper) {
  std::lock_guard lk(ctx_mu_);
  debug = std::move(loader);
  debugWrapper = std::move(wrapper);
}

std::string ServiceInst::sid() const {
  std::lock_guard lk(ctx_mu_);
  return instHdl;
}

std::string ServiceInst::down_ctrl() const {
  std::lock_guard lk(ctx_mu_);
  return downCtrl;
}

std::string ServiceInst::header(const std::string& key) const {
  std::lock_guard lk(tag_mu_);
  return Header(headers_, key.c_str());
}

}  // namespace vemor::instance
