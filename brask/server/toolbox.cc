#include "brask/server/toolbox.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "brask/server/admin.h"
#include "brask/server/callserver.h"
#include "brask/server/metrics/diag.h"
#include "brask/server/metrics/profile.h"
#include "brask/server/capacity_hook.h"
#include "brask/server/closer.h"
#include "brask/server/internal/gauge/registry.h"
#include "brask/server/metrics/metrics.h"
#include "brask/server/std_lines.h"
#include "brask/server/trace/trace_section.h"
#include "brask/server/vcpu/vcpu.h"
#include "brask/server/metrics/window.h"
#include "brask/utils/config.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"

namespace brask::server {
namespace {

using base::Sprintf;
using base::Status;

constexpr char kBraskVersion[] = "2.5.6";

// Integer key: the value, or def when unreadable.
int64_t IntOr(const utils::Configure& cfg, std::string_view s, std::string_view k, int64_t def) {
  auto r = cfg.GetInt(s, k);
  return r.ok() ? *r : def;
}
std::string StrOr(const utils::Configure& cfg, std::string_view s, std::string_view k,
                  std::string def) {
  auto r = cfg.GetString(s, k);
  return r.ok() ? *r : def;
}

// A switch of a component that this build does not carry: the start stops with one line.
Status Unavailable(const std::string& where, const std::string& key, const std::string& what) {
  return Status(where + "." + key + " is on, but " + what +
                " is not available in this build: switch it off (" + key + " = 0)");
}

// The admin diagnostics: the metrics exposition, text diagnostics and pprof profiles.
void AddDiagnosticCommands() {
  AddAdminCommand("metrics", [](const std::map<std::string, std::string>& query) {
    return metrics(query, ConcurrentStatistics().load());
  });
  const std::pair<const char*, const char*> text[] = {{"gcsummary", "gc summary"},
                                                      {"heap", "lookup heap"},
                                                      {"block", "lookup block"},
                                                      {"goroutine", "lookup goroutine"},
                                                      {"threadcreate", "lookup threadcreate"}};
  for (const auto& [cmd, input] : text)
    AddAdminCommand(cmd, [input = std::string(input)](const auto&) { return ProcessInput(input); });
  AddAdminCommand("rawHeap", [](const auto&) { return RawHeap(); });
  AddAdminCommand("rawCpu", [](const auto&) { return RawCpu(std::chrono::seconds(30)); });
  AddAdminCommand("rawTrace", [](const auto&) { return RawTrace(); });
}

// The defaults text may carry secrets: show only its size.
std::string MaskedOption(const utils::CfgOption& opt) {
  utils::CfgOption copy = opt;
  if (!copy.def.empty()) copy.def = "***(" + std::to_string(copy.def.size()) + " bytes)";
  return copy.String();
}

}  // namespace

GrpcOpt& grpcOptInst() {
  static GrpcOpt* g = new GrpcOpt();
  return *g;
}

std::atomic<int64_t>& GRPCTIMEOUT() {
  static std::atomic<int64_t> t{120};
  return t;
}

void FcDelay::add(std::function<base::Status()> task) {
  std::unique_lock lk(mu_);
  tasks_.push_back(std::move(task));
}

void FcDelay::exec() {
  std::unique_lock lk(mu_);  // also guards announced_
  for (auto& task : tasks_) {
    if (!announced_) {
      announced_ = true;
      StdLine("about to call fc delay task");
    }
    if (base::Status st = task(); !st.ok()) FatalExit(st.text());
  }
}

FcDelay& fcDelay() {
  static FcDelay* f = new FcDelay();
  return *f;
}

ToolBox::~ToolBox() = default;

base::Status ToolBox::Init(const BootConfig& bc, const ToolBoxOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  // 1. Boot configuration; the service's own section is named like the service.
  Bc = bc;
  const CfgMeta& m = Bc.CfgData;
  const std::string svc = m.Service;

  // 2. Configuration.
  auto opt = utils::NewCfgOption({utils::WithCfgDefault(m.CfgDefault), utils::WithCfgVersion(m.Version),
                                  utils::WithCfgPrj(m.Project), utils::WithCfgGroup(m.Group),
                                  utils::WithCfgService(m.Service), utils::WithCfgName(m.CfgName),
                                  utils::WithCfgURL(m.CompanionUrl), utils::WithCfgCB(m.CallBack),
                                  utils::WithCfgCachePath(m.CachePath)});
  auto cfg = utils::NewCfg(static_cast<int>(Bc.CfgMode), opt);
  if (!cfg.ok())
    return Status(Sprintf("CreateConfiguratorErr:%v,logCfgOpt:%v", cfg.status(), MaskedOption(*opt)));
  Cfg = *cfg;
  const utils::Configure& c = *Cfg;

  // 3. Logger (section log).
  const std::string level = StrOr(c, "log", "level", "warn");
  const std::string file = StrOr(c, "log", "file", "vopras.log");
  const int64_t size = IntOr(c, "log", "size", 10);
  const int64_t count = IntOr(c, "log", "count", 10);
  const int64_t die = IntOr(c, "log", "die", 10);
  auto async_r = c.GetInt("log", "async");
  const bool async = !async_r.ok() || *async_r != 0;
  const int64_t cache = IntOr(c, "log", "cache", -1);
  const int64_t batch = IntOr(c, "log", "batch", 16384);
  auto caller_r = c.GetInt("log", "caller");
  const bool caller = caller_r.ok() && *caller_r != 0;
  const int64_t wash = IntOr(c, "log", "wash", 60);
  auto log = utils::NewLocalLog(std::vector<utils::LogOption>{
      utils::SetWash(static_cast<int>(wash)), utils::SetCaller(caller),
      utils::SetBatchSize(static_cast<int>(batch)), utils::SetCacheMaxCount(static_cast<int>(cache)),
      utils::SetAsync(async), utils::SetLevel(level), utils::SetFileName(file),
      utils::SetMaxSize(static_cast<int>(size)), utils::SetMaxBackups(static_cast<int>(count)),
      utils::SetMaxAge(static_cast<int>(die))});
  if (!log.ok()) return Status(Sprintf("loggerErr:%v", log.status()));
  Log = *log;
  addKillerCheck(kKillerLow, "logger", [l = Log] { l->Closeout(); });
  const std::string log_line =
      Sprintf("utils.NewLocalLog success. -> LOGLEVEL:%v, FILENAME:%v, MAXSIZE:%v, MAXBACKUPS:%v, MAXAGE:%v\n",
              level, file, size, count, die);
  StdLine(log_line);
  Log->Errorf("braskVer:%v,service:%v", kBraskVersion, svc);
  Log->Infof(log_line);
  auto both = [&](const std::string& line) {
    StdLine(line);
    Log->Infof(line);
  };

  // 4. Own address and listener.
  const std::string host = StrOr(c, svc, "host", "");
  const std::string card = StrOr(c, svc, "netcard", "");
  auto ip = utils::Host2Ip(host, card);
  if (!ip.ok()) return Status(Sprintf("host2Ip:%v,ip:%v,netCard:%v", ip.status(), "", card));
  const int64_t port_cfg = IntOr(c, svc, "port", 0);
  const int64_t reuse = IntOr(c, svc, "reuseport", 0);
  std::string own = *ip;
  std::string joined = (own.find(':') != std::string::npos ? "[" + own + "]" : own) + ":" +
                       std::to_string(port_cfg);
  auto lis_r = NewListener(reuse, joined);
  if (!lis_r.ok()) {
    Log->Errorf("listen %v: %v", joined, lis_r.status());
    std::string text = "can't listen " + own;
    if (port_cfg != 0) text += ":" + std::to_string(port_cfg);
    return Status(text);
  }
  lis = std::move(*lis_r);
  const int port = lis->port();
  both(Sprintf("host2ip->ip:%v,port:%v\n", own, port));
  NetManager = Net(own, port);

  // 5. Connection time-out.
  GRPCTIMEOUT().store(IntOr(c, svc, "grpctimeout", 120));

  // 6. Registration switch.
  auto pelkin_r = c.GetInt(svc, "pelkin");
  both(Sprintf("pelkinSwitch:%v,pelkinSwitchErr:%v\n", pelkin_r.ok() ? *pelkin_r : 0,
               pelkin_r.status()));

  // 7. gRPC limits (mebibytes).
  GrpcOpt& g = grpcOptInst();
  g.maxReceiveMessageSize = IntOr(c, svc, "maxreceive", 4) << 20;
  g.maxSendMessageSize = IntOr(c, svc, "maxsend", 4) << 20;
  g.readBufferSize = IntOr(c, svc, "conn-rbuf", 0) << 20;
  g.writeBufferSize = IntOr(c, svc, "conn-wbuf", 2) << 20;

  // 8. Load reporting v1 (section lb): only "off" is available in this build.
  if (c.GetSection("lb")) {
    if (IntOr(c, "lb", "able", 1) != 0) return Unavailable("lb", "able", "load reporting (lb)");
    both("lb is not enabled\n");
  }

  // 9. Load reporting v2 (section lbv2), then the fixed settle wait.
  StdLine("about to deal with pendral.");
  if (!c.GetSection("lbv2")) {
    StdLine("pendral is disable.");
  } else if (IntOr(c, "lbv2", "able", 0) != 0) {
    return Unavailable("lbv2", "able", "load reporting (lbv2)");
  }
  if (options.settle_wait.count() > 0) std::this_thread::sleep_for(options.settle_wait);

  // 10. Capacity (section fc).
  auto capacity = BuildCapacityComponent(*this, clock);
  if (!capacity.ok()) return capacity.status();
  capacity_max = capacity->max;

  // 11. Session ids.
  auto sid_r = NewSidGenerator(0, own, port, clock);
  if (!sid_r.ok()) return sid_r.status();
  sid = std::move(*sid_r);
  both("NewSidGenerator success.\n");

  // 12. Tracing (section trace; "able" on when absent).
  if (Status st = SetUpTracing(c, {svc, own, port, Log}); !st.ok()) return st;

  // 13. Metrics adapter (section mulvo; on when absent).
  {
    const bool able = IntOr(c, "mulvo", "able", 1) != 0;
    const int64_t backend = std::clamp<int64_t>(IntOr(c, "mulvo", "backend", 4), 0, 11);
    Status st = Monitor->initMulvo({
        WithMulvoAdapterAble(able),
        WithMulvoAdapterDs(StrOr(c, "mulvo", "ds", "nerrit")),
        WithMulvoAdapterMetricEndpoint(own),
        WithMulvoAdapterMetricServiceName(svc),
        WithMulvoAdapterMetricPort(std::to_string(port)),
        WithMulvoAdapterLogger(nullptr),
        WithMulvoAdapterMulvoDumpEnable(IntOr(c, "mulvo", "dump", 0) != 0),
        WithMulvoAdapterMulvoDeliverEnable(IntOr(c, "mulvo", "deliver", 1) != 0),
        WithMulvoAdapterMulvoHost(StrOr(c, "mulvo", "host", "127.0.0.1")),
        WithMulvoAdapterMulvoPort(std::to_string(IntOr(c, "mulvo", "port", 4545))),
        WithMulvoAdapterMulvoBackend(static_cast<int>(backend)),
    });
    if (able) {
      if (!st.ok()) return Status(Sprintf("mulvoErr:%v", st));
      both("mulvo init success.\n");
    }
  }

  // 14. Registration.
  StdLine("about to deal pelkin.\n");
  if (pelkin_r.ok() && *pelkin_r != 0) return Unavailable(svc, "pelkin", "service registration");

  // 15. Metrics registry and windows; the admin diagnostics answer from here on.
  AddDiagnosticCommands();
  StdLine("about to deal metrics.\n");
  if (IntOr(c, "metrics", "able", 0) == 1) {
    auto label = [&](const char* key, const char* def) {
      std::string v = StrOr(c, "metrics", key, def);
      return v.empty() ? std::string(def) : v;
    };
    const std::string idc = label("idc", "dx"), sub = label("sub", "xxx"), cs = label("cs", "3s");
    // A slice of 0 ms or less, or no slices, cannot make a window: refuse before anything is built.
    const int64_t slice_ms = IntOr(c, "metrics", "timePerSlice", 1000);
    const int64_t win_size = IntOr(c, "metrics", "winSize", 60);
    if (slice_ms <= 0) return Status(Sprintf("metrics timePerSlice must be greater than 0, got %v", slice_ms));
    if (win_size <= 0) return Status(Sprintf("metrics winSize must be greater than 0, got %v", win_size));
    StdLine("begin to init registryInst");
    if (Status st = gauge::registryInst().initEx(sub, svc, idc, cs); !st.ok()) return st;
    StdLine("begin to init sliding window");
    const std::chrono::milliseconds slice(slice_ms);
    StdLine(Sprintf("begin to init slidingWindow,timePerSlice:%v,winSize:%v\n", slice, win_size));
    auto dw = std::make_shared<delayWindow>();
    auto ew = std::make_shared<errCodeWindow>();
    // The windows are process-wide (the metrics command reads them): they run on the real clock.
    if (Status st = dw->Init(slice, win_size); !st.ok()) return Status("metrics " + st.text());
    if (Status st = ew->Init(slice, win_size); !st.ok()) return Status("metrics " + st.text());
    delayWin = dw;
    errWin = ew;
    AddSlidingDelayWindows(dw);
    AddSlidingErrCodeWindows(ew);
  } else {
    StdLine("metrics is disable");
  }

  // 16. Rate limiter: one token per "rate" ms, "burst" tokens.
  StdLine("about to deal rateLimiter.\n");
  const int64_t rate = IntOr(c, svc, "rate", 0);
  const int64_t burst = IntOr(c, svc, "burst", 0);
  if (rate != 0 || burst != 0) {
    StdLine(Sprintf("rateLimiter,rate:%v,burst:%v\n", rate, burst));
    rateLimiter = std::make_unique<RateLimiter>(RateLimiter::FromSection(rate, burst), clock);
  }

  // 17. Virtual CPU.
  StdLine("about to deal vCpuManager.\n");
  VCpuSetup vcpu_setup;
  vcpu_setup.section = svc;
  vcpu_setup.project = m.Project;
  vcpu_setup.companion_url = m.CompanionUrl;
  vcpu_setup.cfg_mode = static_cast<int>(Bc.CfgMode);
  vcpu_setup.log = Log.get();
  vcpu_setup.manager.clock = &clock;
  auto vcpu = BuildVCpuManager(c, vcpu_setup);
  if (!vcpu.ok()) return vcpu.status();
  vCpuManager = *vcpu;

  // 18. Deployment verification (section bvt).
  StdLine("about to deal bvtVerifier.\n");
  if (IntOr(c, "bvt", "able", 0) != 1) {
    StdLine("bvt is disable");
    return Status();
  }
  const char* keys[] = {"service", "version", "cfgFile", "timeout", "platform",
                        "id",      "callback", "async",  "serviceAddress"};
  std::vector<base::Status> errs;
  bool complete = true;
  for (const char* k : keys) {
    bool is_int = std::string(k) == "timeout" || std::string(k) == "async";
    base::Status st = is_int ? c.GetInt("bvt", k).status() : c.GetString("bvt", k).status();
    complete = complete && st.ok();
    errs.push_back(st);
  }
  if (!complete) {
    StdLine(Sprintf("bvt configuration error,bvtServiceErr:%v,bvtVersionErr:%v,bvtCfgFileErr:%v,"
                    "bvtTimeoutIntErr:%v,bvtPlatformErr:%v,bvtIdErr:%v,bvtCallbackErr:%v,"
                    "bvtAsyncIntErr:%v,bvtServiceAddressErr:%v\n",
                    errs[0], errs[1], errs[2], errs[3], errs[4], errs[5], errs[6], errs[7], errs[8]));
    return Status();
  }
  return Unavailable("bvt", "able", "deployment verification");
}

}  // namespace brask::server
