#include "vemor/service/ai_service.h"
#include "vemor/service/ai_service_testing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "brask/server/flags.h"
#include "brask/server/process.h"
#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"
#include "vemor/catch/catcher.h"
#include "vemor/codec/codec.h"
#include "vemor/codec/qorv_codec.h"
#include "vemor/conf/conf.h"
#include "vemor/frame/errors.h"
#include "vemor/frame/secrets.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/toolbox_tools.h"
#include "vemor/protocol/adapter.h"
#include "vemor/service/components.h"
#include "vemor/service/engine_span.h"
#include "vemor/service/hooks.h"
#include "vemor/widget/callbacks.h"

namespace vemor::service {
namespace {

using brask::utils::Req;
using brask::utils::Res;
using protocol::LoaderInput;
using protocol::LoaderOutput;

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "waitTime": a decimal whole number of milliseconds; anything else (a negative value
// included) means no wait; 500 when absent.
uint64_t ParseWaitTime(const std::pair<std::string, bool>& p) {
  if (!p.second) return 500;
  const std::string& s = p.first;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// A failed step's text goes to the log; the status is handed back as it is.
base::Status Logged(const instance::LogHandle& log, base::Status st) {
  if (!st.ok()) log.Errorf(st.text());
  return st;
}

instance::StrMap ToStrMap(const brask::utils::StringMap& m) {
  return instance::StrMap(m.begin(), m.end());
}

// Masks, in place, the secret headers, parameters and description attributes of an engine record
// that is no longer used but for the log (no payload is copied for it).
void MaskDesc(std::optional<protocol::MetaDesc>& d) {
  if (d) d->attribute = frame::MaskSecrets(d->attribute);
}

void MaskForLog(LoaderInput& in) {
  in.headers = frame::MaskSecrets(in.headers);
  in.params = frame::MaskSecrets(in.params);
  for (auto& e : in.expect) e.attribute = frame::MaskSecrets(e.attribute);
  for (auto& p : in.pl) MaskDesc(p.meta);
}

void MaskForLog(LoaderOutput& out) {
  for (auto& p : out.pl) MaskDesc(p.meta);
}

// TEST_SetAfterAcquire's hook (ai_service_testing.h); empty outside tests.
std::function<void(instance::ServiceInst&)>& AfterAcquire() {
  static std::function<void(instance::ServiceInst&)> hook;
  return hook;
}

}  // namespace

bool FinishEngine(std::size_t abandoned, const instance::ActionFini& fini,
                  const instance::LogHandle& log) {
  if (abandoned == 0) {
    if (fini) (void)fini();
    return true;
  }
  // A call is still inside the engine: finishing it, or unloading its code, would pull the
  // engine away under that call. The process ends with the engine as it is.
  const std::string line = "aiService.Finit: " + std::to_string(abandoned) +
                           " engine call(s) still running, wrapperFini and library close skipped";
  log.Errorf(line);
  PrintLine(line);
  return false;
}

instance::Manager& InstMngr() {
  // Lives to process end: the session manager may call its deletion callback until then.
  static instance::Manager* const pool = new instance::Manager();
  return *pool;
}

aiService::aiService() = default;
aiService::~aiService() = default;

void aiService::SetCallbacks(instance::ActionInit init, instance::ActionFini fini,
                             std::map<int, instance::ActionUser> user) {
  callbackInit = std::move(init);
  callbackFini = std::move(fini);
  callbackUser = std::move(user);
}

base::Status aiService::Init(brask::server::ToolBox& box) {
  // A fatal error after the catcher opened is dumped; the start then fails instead of going on
  // with the engine half set up.
  base::Status st;
  if (!catching::Recover([&] { st = InitSteps(box); })) {
    st = base::Status("aiService.Init: stopped by a fatal error; see the crash dump");
    if (box.Log) box.Log->Errorf(st.text());
    PrintLine(st.text());
  }
  // A failed start ends the program without the shutdown: the catcher's tasks end here, or its
  // signal watcher would hold the program's exit for ever.
  if (!st.ok()) CatchClose();
  return st;
}

base::Status aiService::InitSteps(brask::server::ToolBox& box) {
  tool = &box;
  instMngr = &InstMngr();
  const instance::LogHandle log(box.Log);
  using Step = base::Status (aiService::*)(brask::server::ToolBox&, const instance::LogHandle&);
  static constexpr Step kSteps[] = {&aiService::InitSettings, &aiService::InitComponents,
                                    &aiService::InitPool, &aiService::InitEngine};
  for (Step step : kSteps) {
    if (base::Status st = (this->*step)(box, log); !st.ok()) return st;
  }
  log.Infof("aiService.Init: init success!");
  PrintLine("aiService.Init: init success!");
  return base::Status();
}

base::Status aiService::InitSettings(brask::server::ToolBox& box, const instance::LogHandle& log) {
  const auto& flags = brask::server::GetServerFlags();
  conf::FrameworkValues fw;
  fw.mode = static_cast<int>(*flags.cfg_mode);
  fw.cfg_name = *flags.cfg_name;
  fw.project = *flags.project;
  fw.group = *flags.group;
  fw.service = *flags.service;
  fw.companion_url = *flags.companion_url;
  fw.own_address = brask::server::NetAddrNotLoopback();
  if (!box.Cfg) return Logged(log, base::Status("service configuration missing"));
  base::Status st = conf::Construct(*box.Cfg, fw);
  if (st.ok()) frame::SetSecretNames(conf::Get().SecretList);
  return Logged(log, st);
}

base::Status aiService::InitComponents(brask::server::ToolBox& box,
                                       const instance::LogHandle& log) {
  const conf::Settings& s = conf::Get();
  // The crash catcher.
  if (base::Status st = CatchOpen(s.Catch, s.WrapperDelayDetectPeriod, box.Log); !st.ok()) {
    return Logged(log, st);
  }
  // Codecs and the audio-coding dispatcher.
  if (base::Status st = codec::CodecInit(); !st.ok()) return Logged(log, st);
  // Metering.
  if (s.MeterOn) {
    if (base::Status st = MeterInit(); !st.ok()) return Logged(log, st);
  }
  // The RabbitMQ publisher.
  if (base::Status st = RabInit(s.RabbitHost, s.RabbitUser, s.RabbitPass, s.RabbitQueue, box.Log);
      !st.ok()) {
    return Logged(log, st);
  }
  // The concurrency report.
  const std::string ip = box.NetManager.GetIp();
  const std::string endpoint = ip + ":" + std::to_string(box.NetManager.GetPort());
  if (base::Status st = CCInit(s.EngSub, endpoint, box.Log); !st.ok()) {
    log.Errorw("auth CCInit fail", {{"sub", s.EngSub}, {"ep", endpoint}, {"error", st.text()}});
    return st;
  }
  conf::SetCatchSvcIP(ip);
  // The event log.
  EventCfg ec;
  ec.Local = s.ElogLocal;
  ec.Remote = s.ElogRemote;
  ec.Host = s.ElogHost;
  ec.Port = s.ElogPort;
  ec.SpillPath = s.ElogSpill;
  ec.SpillSize = s.ElogSpillCnt;
  ec.ConsumerCnt = s.ElogConsumer;
  ec.S3accesskey = s.ElogS3ak;
  ec.S3secretKey = s.ElogS3sk;
  ec.S3endpoint = s.ElogS3ep;
  ec.Zkhost = s.ElogZkhost;
  elog_ = std::make_shared<apm::EventLog>();
  return Logged(log, EventLogInit(*elog_, ec, box.Log));
}

base::Status aiService::InitPool(brask::server::ToolBox& box, const instance::LogHandle& log) {
  const conf::Settings& s = conf::Get();
  if (!box.Cache) {
    return Logged(
        log,
        base::Status(
            "the engine service needs capacity management: section fc with able = 1 and router = "
            "\"sessionManager\""));
  }
  instance::ActionTable acts(callbackUser.begin(), callbackUser.end());
  const instance::PoolTools pt = instance::ToolsFrom(box);
  instance::PoolOptions po;
  po.settings.header_pass = s.HeaderPass;
  po.settings.rabbit_host = s.RabbitHost;
  po.settings.wrapper_trace = s.WrapperTrace;
  po.settings.res_per_timeout_ms = s.ResPerTimeout;
  // Sessions keep their items only for a consumer: the event log or the crash catcher.
  po.settings.retain_items = s.Catch || s.ElogLocal || s.ElogRemote;
  po.settings.retain_bytes = static_cast<std::size_t>(s.RetainBytes);
  po.settings.async_mode = s.WrapperAsync && plugin_async_path_;
  auto ttl = box.Cfg->GetInt("fc", "ttl");
  session_ttl_ms_ = ttl.ok() && *ttl > 0 ? static_cast<uint64_t>(*ttl) : 15000;
  po.hooks = SessionWorkerHooks(std::chrono::milliseconds(session_ttl_ms_), box.Monitor,
                                plugin_async_path_, elog_);
  instance::CodeErr pe = instMngr->Init(s.Licence, s.DelSessRt, std::move(acts), pt, po);
  if (!pe.ok()) return Logged(log, pe.ToStatus());
  ctrl_ = std::make_unique<instance::PoolCtrl>(
      *instMngr,
      [](const instance::ServiceInst::TaskAttrs& who, const std::string& key, int count) {
        (void)MeterMessage(who.cloudId, who.composeId, who.svc, who.appid, who.uid, key, count);
      });
  widget::SetCtrlHandlers(ctrl_.get());
  // The personal-resource manager.
  return Logged(log, ResStart(box.Log));
}

base::Status aiService::InitEngine(brask::server::ToolBox&, const instance::LogHandle& log) {
  if (!callbackInit) return base::Status();
  const conf::Settings& s = conf::Get();
  static const std::map<std::string, std::string> kNoCfg;
  const auto& cfg = s.UsrCfgData ? *s.UsrCfgData : kNoCfg;
  instance::ActStatus r = callbackInit(cfg);
  if (!r.ok()) {
    std::string text(r.err.text());
    log.Errorw("call wrapper init func fail", {{"code", r.code}, {"error", text}});
    PrintLine("call wrapper init func fail code " + std::to_string(r.code) + " error " + text);
    return r.ToStatus();
  }
  log.Debugw("aiService.Init", {{"wrapper config", frame::MaskSecrets(cfg)}});
  return base::Status();
}

base::Status aiService::Finit() {
  const std::size_t abandoned = instMngr ? instMngr->Fini() : 0;
  codec::qorvAucFini();
  if (elog_) EventLogFini(*elog_);
  const int64_t meterDropped = conf::Get().MeterOn ? MeterFini() : 0;
  CCFini();
  ResStop();
  CatchClose();
  RabFini();
  const instance::LogHandle log(tool ? tool->Log : nullptr);
  if (meterDropped > 0) {
    log.Errorf("aiService.Finit: metering dropped %d records it could not send before stopping",
               meterDropped);
  }
  if (!FinishEngine(abandoned, callbackFini, log)) engine_abandoned_ = true;
  log.Infof("aiService.Finit: fini success!");
  PrintLine("aiService.Finit: fini success!");
  return base::Status();
}

void TEST_SetAfterAcquire(std::function<void(instance::ServiceInst&)> hook) {
  AfterAcquire() = std::move(hook);
}

int aiService::MeterCtrl(const std::string& handle, const std::string& key, int count) {
  return ctrl_ ? ctrl_->MeterCtrl(handle, key, count) : frame::kInvalidInstHdl;
}

int aiService::TraceCtrl(const std::string& handle, const std::string& key,
                         const std::string& value) {
  return ctrl_ ? ctrl_->TraceCtrl(handle, key, value) : frame::kInvalidInstHdl;
}

void aiService::errResp(int errNum, const std::string& errInfo, Res& res,
                        instance::TraceSpan* span) {
  LoaderOutput out;
  out.code = errNum;
  out.err = errInfo;
  out.status = LoaderOutput::END;
  auto enc = protocol::OutputAdapter(res.GetParam("version").first, out);
  brask::utils::Data d = brask::server::NewData();
  if (enc.ok()) d.Append(*enc);
  res.AppendData(d);
  if (errNum == frame::kLicenseNotEnough) {
    res.SetError(errNum, errInfo);
  } else if (!enc.ok()) {
    // The answer cannot be given in the request's version: say so outside the message.
    res.SetError(enc.status().code(), enc.status().text());
  }
  if (span) {
    span->WithTag("error", errInfo);
    span->WithTag("ret", std::to_string(errNum));
  }
}

// One request on its way through Call: what the steps share.
struct aiService::CallCtx {
  CallCtx(Req& r, std::string v, instance::LogHandle l)
      : req(r),
        op(r.Op()),
        handle(r.Handle()),
        version(std::move(v)),
        res(brask::server::NewRes()),
        log(std::move(l)) {}

  Req& req;
  const std::string& op;
  const std::string& handle;
  std::string version;
  Res res;
  instance::LogHandle log;
  LoaderInput input;
  LoaderOutput output;
  uint64_t waitTime = 0;
  instance::CodeErr st;                            // the request's (code, error) so far
  std::shared_ptr<instance::ServiceInst> inst;     // the session's record, when it has one
  std::shared_ptr<instance::ServiceInst> started;  // a record whose worker waits for the wake
  instance::SpanPtr sp;                            // the call's span (nullptr: not traced)
  bool refused = false;  // the pool was found full before the call (CallAtOnce)
};

// The operations, as the plug-in's action table keys its actions by event: the name, whether
// the operation works on the session of the request's handle, and its step.
const std::map<std::string, aiService::OpEntry>& aiService::Ops() {
  static const std::map<std::string, OpEntry> kOps = {
      {"AIIn", {true, &aiService::OpIn}},          {"AIOut", {true, &aiService::OpOut}},
      {"AIExcp", {true, &aiService::OpExcp}},      {"AIDetect", {false, &aiService::OpDetect}},
      {"AILBType", {false, &aiService::OpLBType}}, {"AIHotword", {false, &aiService::OpHotword}},
  };
  return kOps;
}

bool aiService::ReadRequest(CallCtx& c) {
  // A version that no answer can be written in is refused before any session is touched.
  if (c.version != "v1" && c.version != "v2") {
    errResp(frame::kPbVersion, std::string(frame::ErrorPbVersion.text()), c.res, c.sp.get());
    c.log.Errorw("protocol invalid", {{"op", c.op}, {"hdl", c.handle}});
    return false;
  }
  // The first data item's bytes, read in place.
  const brask::utils::ReqData* rd = c.req.GetReq();
  if (rd != nullptr && !rd->Data.empty()) {
    const auto& first = rd->Data.front();
    const std::string_view bytes = first ? std::string_view(first->Data) : std::string_view();
    base::Status st = protocol::InputAdapter(c.version, bytes, c.input);
    if (!st.ok()) {
      errResp(st.code(), st.text(), c.res, c.sp.get());
      c.log.Errorw("protocol invalid", {{"op", c.op}, {"hdl", c.handle}});
      return false;
    }
  }
  // A request waits at most the session time-out, whatever it asks for.
  c.waitTime = std::min(ParseWaitTime(c.req.GetParam("waitTime")), session_ttl_ms_);
  return true;
}

void aiService::FindSession(CallCtx& c) {
  auto seq = c.req.GetParam("SeqNo");
  if (!seq.second || seq.first != "1") {
    instance::InstResult qr = instMngr->Query(c.handle);
    c.inst = qr.inst;
    c.st = {qr.errNum, qr.errInfo};
    return;
  }
  // The session's first request takes a free record and starts the session on it.
  instance::InstResult ar =
      c.refused ? instMngr->Refuse() : instMngr->Acquire(c.handle, c.input.headers);
  c.inst = ar.inst;
  c.st = {ar.errNum, ar.errInfo};
  if (c.st.ok() && c.inst) {
    if (const auto& hook = AfterAcquire()) hook(*c.inst);
    // The request's parameters go only into the span's tags.
    instance::StrMap proto;
    if (c.sp) proto = ToStrMap(c.req.GetAllParam());
    // The handle lets ResLoad refuse a record that was reclaimed after Acquire handed it out.
    // An "AIIn" hands its input over first and then wakes the session's worker (in Call).
    const bool defer = c.op == "AIIn";
    c.st = c.inst->ResLoad(c.sp ? &proto : nullptr, &c.input, c.sp, c.version, c.handle, !defer);
    if (defer && c.st.ok() && c.inst->GetSessState() != LoaderInput::ONCE) c.started = c.inst;
    // Reclaimed meanwhile: the session was released already and the record may serve another
    // handle by now, so the release rule must not touch it.
    if (c.st.code == frame::kInstNotActive && c.inst->context() != c.handle) c.inst.reset();
    if (c.sp) c.sp->WithTag("usrTag", c.handle);
  }
  if (c.log.Enabled(brask::utils::LogLevel::kDebug)) {
    c.log.Debugw("request first", {{"header", frame::MaskSecrets(c.input.headers)},
                                   {"param", frame::MaskSecrets(c.input.params)},
                                   {"proto", frame::MaskSecrets(ToStrMap(c.req.GetAllParam()))},
                                   {"state", static_cast<int>(c.input.state)},
                                   {"hdl", c.handle}});
  }
}

void aiService::OpIn(CallCtx& c) {
  c.st = c.inst->DataReq(&c.input, c.sp.get());
  if (!c.st.ok()) return;
  // A streaming request does not wait for results; a one-shot request waits for its answer.
  if (c.inst->GetSessState() != LoaderInput::ONCE) c.waitTime = 0;
  OpOut(c);
}

void aiService::OpOut(CallCtx& c) {
  instance::ServiceInst::RespResult rr = c.inst->DataResp(c.waitTime, c.sp.get());
  c.output = std::move(rr.output);
  c.st = {rr.code, rr.err};
}

void aiService::OpExcp(CallCtx& c) {
  (void)c.inst->DataException(c.sp.get());
  (void)instMngr->Release(c.handle, c.inst.get());
  c.inst.reset();  // released once, here
}

void aiService::OpDetect(CallCtx&) {}  // an empty success

void aiService::OpLBType(CallCtx& c) { (void)instMngr->UpdateLic(ToStrMap(c.req.GetAllParam())); }

void aiService::OpHotword(CallCtx& c) {
  // Traced: a child span "AILoader" of the call's, ended with the call.
  instance::SpanPtr sp = c.sp ? c.sp->NewChild("AILoader") : c.sp;
  ResUpdateAsync(c.input.headers, c.input.params, sp.get());
  EndAndFlush(sp);
}

void aiService::EndSessionIfDone(CallCtx& c) {
  // The release rule: a known session ends on an error or a last output.
  if (c.inst && (!c.st.ok() || c.output.status == LoaderOutput::END ||
                 c.output.status == LoaderOutput::ONCE)) {
    (void)c.inst->DataException(c.sp.get());
    (void)instMngr->Release(c.handle, c.inst.get());
  }
}

void aiService::WriteAnswer(CallCtx& c) {
  if (!c.st.ok()) {
    std::string text(c.st.err.text());
    errResp(c.st.code, text, c.res, c.sp.get());
    c.log.Errorw("call op fail",
                 {{"op", c.op}, {"hdl", c.handle}, {"code", c.st.code}, {"err", text}});
    return;
  }
  c.output.serviceId = c.input.serviceId;
  auto enc = protocol::OutputAdapter(c.version, c.output);
  if (!enc.ok()) {
    errResp(enc.status().code(), enc.status().text(), c.res, c.sp.get());
    c.log.Errorw("response marshal fail", {{"hdl", c.handle}, {"err", enc.status().text()}});
  } else {
    brask::utils::Data d = brask::server::NewData();
    d.Append(*enc);
    c.res.AppendData(d);
  }
  if (c.log.Enabled(brask::utils::LogLevel::kInfo)) {
    // Payload bytes only at debug level; secrets masked at every level.
    // The records are done with: the answer is encoded.
    const bool bytes = c.log.Enabled(brask::utils::LogLevel::kDebug);
    MaskForLog(c.input);
    MaskForLog(c.output);
    c.log.Infow("Call detail data", {{"op", c.op},
                                     {"hdl", c.handle},
                                     {"wait", c.waitTime},
                                     {"input", c.input.Json(bytes)},
                                     {"output", c.output.Json(bytes)}});
  }
}

base::Result<Res> aiService::Call(Req& req, brask::utils::Span* span) {
  return Serve(req, span, false);
}

bool aiService::AnswersAtOnce(const brask::utils::ReqData& req) {
  if (!instMngr || (req.Op != "AIIn" && req.Op != "AIOut" && req.Op != "AIExcp")) return false;
  auto seq = req.Param.find("SeqNo");
  return seq != req.Param.end() && seq->second == "1" && instMngr->Full();
}

base::Result<Res> aiService::CallAtOnce(Req& req, brask::utils::Span* span) {
  return Serve(req, span, true);
}

base::Result<Res> aiService::Serve(Req& req, brask::utils::Span* span, bool refused) {
  // The call's span is named now and ended and flushed on every way out; the engine core tags it
  // through c.sp.
  struct CloseSpan {
    brask::utils::Span* span;
    ~CloseSpan() {
      if (span) span->End().Flush();
    }
  } close_span{span};
  if (span) span->WithName(req.Op());
  auto vp = req.GetParam("version");
  CallCtx c(req, vp.second ? vp.first : "v1", instance::LogHandle(tool ? tool->Log : nullptr));
  c.sp = EngineSpan::Borrow(span);
  c.refused = refused;
  c.res.SetHandle(c.handle);
  c.res.SetParam("version", c.version);

  if (!ReadRequest(c)) return std::move(c.res);
  auto op = Ops().find(c.op);
  if (op == Ops().end()) {
    errResp(frame::kInvalidOp, std::string(frame::ErrorInvalidOp.text()), c.res, c.sp.get());
    c.log.Errorw("invalid operation", {{"op", c.op}, {"hdl", c.handle}});
    return std::move(c.res);
  }
  if (op->second.session) FindSession(c);
  if (c.st.ok()) (this->*op->second.step)(c);
  if (c.started) c.started->WakeWorker();
  EndSessionIfDone(c);
  WriteAnswer(c);
  return std::move(c.res);
}

}  // namespace vemor::service
