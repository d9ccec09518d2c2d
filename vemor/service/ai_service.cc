#include "vemor/service/ai_service.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "brask/server/flags.h"
#include "brask/server/process.h"
#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"
#include "vemor/codec/codec.h"
#include "vemor/codec/qorv_codec.h"
#include "vemor/conf/conf.h"
#include "vemor/frame/errors.h"
#include "vemor/instance/manager.h"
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

instance::StrMap ToStrMap(const brask::utils::StringMap& m) {
  return instance::StrMap(m.begin(), m.end());
}

}  // namespace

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
  tool = &box;
  instMngr = &InstMngr();
  brask::utils::Logger* log = box.Log.get();
  auto fail = [&](const base::Status& st) {
    if (log) log->Errorf(st.text());
    return st;
  };

  // 2. the program settings.
  const auto& flags = brask::server::GetServerFlags();
  conf::FrameworkValues fw;
  fw.mode = static_cast<int>(*flags.cfg_mode);
  fw.cfg_name = *flags.cfg_name;
  fw.project = *flags.project;
  fw.group = *flags.group;
  fw.service = *flags.service;
  fw.companion_url = *flags.companion_url;
  fw.own_address = brask::server::NetAddrNotLoopback();
  if (!box.Cfg) return fail(base::Status("service configuration missing"));
  if (base::Status st = conf::Construct(*box.Cfg, fw); !st.ok()) return fail(st);
  const conf::Settings& s = conf::Get();

  // 3. the crash catcher.
  if (base::Status st = CatchOpen(s.Catch, s.WrapperDelayDetectPeriod, box.Log); !st.ok()) {
    return fail(st);
  }
  // 4. codecs and the audio-coding dispatcher.
  if (base::Status st = codec::CodecInit(); !st.ok()) return fail(st);
  // 5. metering.
  if (s.MeterOn) {
    if (base::Status st = MeterInit(); !st.ok()) return fail(st);
  }
  // 6. the RabbitMQ publisher.
  if (base::Status st = RabInit(s.RabbitHost, s.RabbitUser, s.RabbitPass, s.RabbitQueue, box.Log);
      !st.ok()) {
    return fail(st);
  }
  // 7. the concurrency report.
  const std::string ip = box.NetManager.GetIp();
  const int port = box.NetManager.GetPort();
  const std::string endpoint = ip + ":" + std::to_string(port);
  if (base::Status st = CCInit(s.EngSub, endpoint, box.Log); !st.ok()) {
    if (log) log->Errorw("auth CCInit fail", {{"sub", s.EngSub}, {"ep", endpoint}, {"error", st.text()}});
    return st;
  }
  // 8.
  conf::SetCatchSvcIP(ip);
  // 9. the event log.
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
  if (base::Status st = EventLogInit(ec, box.Log); !st.ok()) return fail(st);

  // 10. the instance pool.
  if (!box.Cache) {
    return fail(base::Status(
        "the engine service needs capacity management: section fc with able = 1 and router = "
        "\"sessionManager\""));
  }
  instance::ActionTable acts(callbackUser.begin(), callbackUser.end());
  instance::PoolTools pt;
  pt.cache = box.Cache;
  pt.log = box.Log;
  pt.ip = ip;
  pt.port = port;
  instance::PoolOptions po;
  po.settings.header_pass = s.HeaderPass;
  po.settings.rabbit_host = s.RabbitHost;
  po.settings.wrapper_trace = s.WrapperTrace;
  po.settings.res_per_timeout_ms = s.ResPerTimeout;
  auto ttl = box.Cfg->GetInt("fc", "ttl");
  po.hooks = SessionWorkerHooks(std::chrono::milliseconds(ttl.ok() && *ttl > 0 ? *ttl : 15000),
                                box.Monitor);
  instance::CodeErr pe = instMngr->Init(s.Licence, s.DelSessRt, std::move(acts), pt, po);
  if (pe.err || pe.code != 0) {
    return fail(base::Status(pe.err ? std::string(pe.err.text()) : "instance pool init fail",
                             pe.code));
  }
  ctrl_ = std::make_unique<instance::PoolCtrl>(
      *instMngr, [](const instance::ServiceInst::TaskAttrs& who, const std::string& key, int count) {
        (void)MeterMessage(who.cloudId, who.composeId, who.svc, who.appid, who.uid, key, count);
      });
  widget::SetCtrlHandlers(ctrl_.get());

  // 11. the personal-resource manager.
  if (base::Status st = ResStart(box.Log); !st.ok()) return fail(st);

  // 12. the engine itself.
  if (callbackInit) {
    static const std::map<std::string, std::string> kNoCfg;
    const auto& cfg = s.UsrCfgData ? *s.UsrCfgData : kNoCfg;
    instance::ActStatus r = callbackInit(cfg);
    if (r.err || r.code != 0) {
      std::string text(r.err.text());
      if (log) log->Errorw("call wrapper init func fail", {{"code", r.code}, {"error", text}});
      PrintLine("call wrapper init func fail code " + std::to_string(r.code) + " error " + text);
      return base::Status(text, r.code);
    }
    if (log) log->Debugw("aiService.Init", {{"wrapper config", cfg}});
  }

  if (log) log->Infof("aiService.Init: init success!");
  PrintLine("aiService.Init: init success!");
  return base::Status();
}

base::Status aiService::Finit() {
  if (instMngr) instMngr->Fini();
  codec::qorvAucFini();
  EventLogFini();
  if (conf::Get().MeterOn) MeterFini();
  CCFini();
  ResStop();
  CatchClose();
  RabFini();
  if (callbackFini) (void)callbackFini();
  if (tool && tool->Log) tool->Log->Infof("aiService.Finit: fini success!");
  PrintLine("aiService.Finit: fini success!");
  return base::Status();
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

base::Result<Res> aiService::Call(Req& req, brask::utils::Span* span) {
  // The call's span is ended and flushed on every way out; the engine core tags it through sp.
  struct CloseSpan {
    brask::utils::Span* span;
    ~CloseSpan() {
      if (span) span->End().Flush();
    }
  } close_span{span};
  const instance::SpanPtr sp = EngineSpan::Borrow(span);
  brask::utils::Logger* log = tool ? tool->Log.get() : nullptr;
  const std::string& op = req.Op();
  const std::string& handle = req.Handle();
  if (span) span->WithName(op);

  auto vp = req.GetParam("version");
  const std::string version = vp.second ? vp.first : "v1";
  Res res = brask::server::NewRes();
  res.SetHandle(handle);
  res.SetParam("version", version);

  LoaderInput input;
  LoaderOutput output;
  // A version that no answer can be written in is refused before any session is touched.
  if (version != "v1" && version != "v2") {
    errResp(frame::kPbVersion, std::string(frame::ErrorPbVersion.text()), res, sp.get());
    if (log) log->Errorw("protocol invalid", {{"op", op}, {"hdl", handle}});
    return res;
  }
  std::vector<brask::utils::Data> items = req.Data();
  if (!items.empty()) {
    base::Status st = protocol::InputAdapter(version, items.front().Bytes(), input);
    if (!st.ok()) {
      errResp(st.code(), st.text(), res, sp.get());
      if (log) log->Errorw("protocol invalid", {{"op", op}, {"hdl", handle}});
      return res;
    }
  }

  const instance::StrMap& headers = input.headers;
  const instance::StrMap& params = input.params;
  uint64_t waitTime = ParseWaitTime(req.GetParam("waitTime"));

  int code = 0;
  frame::Error err;
  std::shared_ptr<instance::ServiceInst> inst;
  const bool needs_session = op == "AIIn" || op == "AIOut" || op == "AIExcp";
  if (needs_session) {
    auto seq = req.GetParam("SeqNo");
    if (seq.second && seq.first == "1") {
      instance::InstResult ar = instMngr->Acquire(handle, headers);
      inst = ar.inst;
      code = ar.errNum;
      err = ar.errInfo;
      if (!err && code == 0 && inst) {
        instance::StrMap proto = ToStrMap(req.GetAllParam());
        instance::CodeErr rl = inst->ResLoad(&proto, &input, sp, version);
        code = rl.code;
        err = rl.err;
        if (!err && code == 0 && sp) sp->WithTag("usrTag", handle);
      }
      if (log && log->Enabled(brask::utils::LogLevel::kDebug)) {
        log->Debugw("request first", {{"header", headers},
                                      {"param", params},
                                      {"proto", ToStrMap(req.GetAllParam())},
                                      {"state", static_cast<int>(input.state)},
                                      {"hdl", handle}});
      }
    } else {
      instance::InstResult qr = instMngr->Query(handle);
      inst = qr.inst;
      code = qr.errNum;
      err = qr.errInfo;
    }
  }

  if (!err && code == 0) {
    if (op == "AIIn" || op == "AIOut") {
      bool read = true;
      if (op == "AIIn") {
        instance::CodeErr dr = inst->DataReq(&input, sp.get());
        code = dr.code;
        err = dr.err;
        if (err || code != 0) {
          read = false;
        } else if (inst->GetSessState() != LoaderInput::ONCE) {
          waitTime = 0;
        }
      }
      if (read) {
        instance::ServiceInst::RespResult rr = inst->DataResp(waitTime, sp.get());
        output = std::move(rr.output);
        code = rr.code;
        err = rr.err;
      }
    } else if (op == "AIExcp") {
      (void)inst->DataException(sp.get());
      (void)instMngr->Release(handle);
      inst.reset();  // released once, here
    } else if (op == "AIDetect") {
      // nothing to do: an empty success
    } else if (op == "AILBType") {
      (void)instMngr->UpdateLic(ToStrMap(req.GetAllParam()));
    } else if (op == "AIHotword") {
      ResUpdateAsync(headers, params);
    } else {
      errResp(frame::kInvalidOp, std::string(frame::ErrorInvalidOp.text()), res, sp.get());
      if (log) log->Errorw("invalid operation", {{"op", op}, {"hdl", handle}});
      return res;
    }
  }

  // The release rule: a known session ends on an error or a last output.
  if (inst && (err || code != 0 || output.status == LoaderOutput::END ||
               output.status == LoaderOutput::ONCE)) {
    (void)inst->DataException(sp.get());
    (void)instMngr->Release(handle);
  }

  if (err || code != 0) {
    std::string text(err.text());
    errResp(code, text, res, sp.get());
    if (log) log->Errorw("call op fail", {{"op", op}, {"hdl", handle}, {"code", code}, {"err", text}});
    return res;
  }

  output.serviceId = input.serviceId;
  auto enc = protocol::OutputAdapter(version, output);
  if (!enc.ok()) {
    errResp(enc.status().code(), enc.status().text(), res, sp.get());
    if (log) log->Errorw("response marshal fail", {{"hdl", handle}, {"err", enc.status().text()}});
  } else {
    brask::utils::Data d = brask::server::NewData();
    d.Append(*enc);
    res.AppendData(d);
  }
  if (log && log->Enabled(brask::utils::LogLevel::kInfo)) {
    log->Infow("Call detail data", {{"op", op},
                                    {"hdl", handle},
                                    {"wait", waitTime},
                                    {"input", input.Json()},
                                    {"output", output.Json()}});
  }
  return res;
}

}  // namespace vemor::service
