/*
 * Builds the components of one server in a fixed order, where later steps consume what earlier
 * ones left in the ToolBox. The configuration feeds nearly every step; the listener supplies the
 * port that session ids, tracing, the metrics adapter and registration use; the load reporters go
 * into the capacity step, whose maximum goes on to deployment verification. The first step that
 * returns an error ends Init, and what was built until then stays in the members. The deferred
 * capacity tasks kept here are run later, one after another, and a failing one ends the process.
 */
#include "brask/server/toolbox.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/format.h"
#include "brask/server/admin.h"
#include "brask/server/callserver.h"
#include "brask/server/metrics/diag.h"
#include "brask/server/metrics/profile.h"
#include "brask/server/capacity_hook.h"
#include "brask/server/closer.h"
#include "brask/server/flags.h"
#include "brask/server/internal/gauge/registry.h"
#include "brask/server/metrics/metrics.h"
#include "brask/server/std_lines.h"
#include "brask/server/trace/trace_section.h"
#include "brask/server/vcpu/vcpu.h"
#include "brask/server/metrics/window.h"
#include "brask/utils/config.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "korrin/internal/flume/thrift_output.h"

namespace brask::server {
namespace {

using base::Sprintf;
using base::Status;

constexpr char kBraskVersion[] = "2.5.6";

// Integer key: the value, or def when unreadable.
int64_t IntOr(const utils::Configure& cfg, std::string_view s, std::string_view k, int64_t def) {
  // The read error is dropped, so a failed read gives the default without a trace. Steps that must
  // tell a missing key from a set one call GetInt themselves.
  auto r = cfg.GetInt(s, k);
  return r.ok() ? *r : def;
}
std::string StrOr(const utils::Configure& cfg, std::string_view s, std::string_view k,
                  std::string def) {
  // A value that reads successfully as empty text is returned as it is; def replaces failed reads
  // only.
  auto r = cfg.GetString(s, k);
  return r.ok() ? *r : def;
}

// The admin diagnostics: the metrics exposition, text diagnostics and pprof profiles.
void AddDiagnosticCommands(std::shared_ptr<const std::atomic<int64_t>> in_flight) {
  // The closure shares ownership of the counter, so the command can still read it after the
  // ToolBox is gone. The count is loaded anew for each query.
  AddAdminCommand("metrics", [in_flight](const std::map<std::string, std::string>& query) {
    return metrics(query, in_flight->load());
  });
  const std::pair<const char*, const char*> text[] = {{"gcsummary", "gc summary"},
                                                      {"heap", "lookup heap"},
                                                      {"block", "lookup block"},
                                                      {"goroutine", "lookup goroutine"},
                                                      {"threadcreate", "lookup threadcreate"}};
  // Each closure keeps its own copy of the input text and so does not depend on this local table.
  for (const auto& [cmd, input] : text)
    AddAdminCommand(cmd, [input = std::string(input)](const auto&) { return ProcessInput(input); });
  AddAdminCommand("rawHeap", [](const auto&) { return RawHeap(); });
  AddAdminCommand("rawCpu", [](const auto&) { return RawCpu(std::chrono::seconds(30)); });
  AddAdminCommand("rawTrace", [](const auto&) { return RawTrace(); });
}

}  // namespace

void FcDelay::add(std::function<base::Status()> task) {
  std::unique_lock lk(mu_);
  tasks_.push_back(std::move(task));
}

// Holds the exclusive lock for the whole run: add and size on other threads wait until the last
// task is done, and a task must not call them on this object, as the mutex is not recursive. The
// list is not emptied, so a second exec would run the same tasks again.
void FcDelay::exec() {
  std::unique_lock lk(mu_);  // also guards announced_
  for (auto& task : tasks_) {
    // Announced inside the loop, so an empty list prints nothing, and the flag keeps it to one
    // line over repeated runs.
    if (!announced_) {
      announced_ = true;
      StdLine("about to call fc delay task");
    }
    // FatalExit does not return, so the tasks behind a failing one are not run.
    if (base::Status st = task(); !st.ok()) FatalExit(st.text());
  }
}

std::size_t FcDelay::size() const {
  std::shared_lock lk(mu_);
  return tasks_.size();
}

// These three pointers are const members, so they have to be made here; Init can only use them.
// The closer registry gets a callback that prints its lines on standard error.
ToolBox::ToolBox()
    : closers(std::make_shared<CloserRegistry>([](const std::string& line) { StdLine(line); })),
      pelkinadapter(std::make_shared<pelkinAdapter>()),
      callsInFlight(std::make_shared<std::atomic<int64_t>>(0)) {}

ToolBox::~ToolBox() = default;

// A start-up line on standard error and in the log.
void ToolBox::Both(const std::string& line) {
  // Log is null until InitLogger has set it, so Both may be called only from step 4 on.
  StdLine(line);
  Log->Infof(line);
}

base::Status ToolBox::Init(const BootConfig& bc, const ToolBoxOptions& options) {
  // The session-id generator keeps a reference to this clock, so a clock given in the options must
  // outlive the ToolBox.
  base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  // 1. Boot configuration; the service's own section is named like the service.
  Bc = bc;
  // Bc has to be filled before this call: InitConfig reads its options from it, and svcsection()
  // returns a reference into it.
  if (Status st = InitConfig(); !st.ok()) return st;           // 2
  if (Status st = InitLogger(); !st.ok()) return st;           // 3
  if (Status st = InitListener(); !st.ok()) return st;         // 4
  // Kept as a Result and not checked here: an unreadable registration switch does not stop the
  // start, and step 14 treats it like 0.
  const base::Result<int64_t> pelkin = ReadServiceSettings();  // 5-7
  // A handshake time-out of 0 s would fail every connection.
  if (grpcOpt.connectionTimeout <= 0)
    return Status(Sprintf("%v.grpctimeout -> %v is invalid, it must be above 0", svcsection(),
                          grpcOpt.connectionTimeout));
  // The extra GetInt tells an explicit 0 from a missing key. "calltasks" set to 0 is refused,
  // while an absent key leaves callTasks at 0 and passes, as 0 then stands for the derived
  // default.
  if (Cfg->GetInt(svcsection(), "calltasks").ok() && grpcOpt.callTasks <= 0)
    return Status(Sprintf("%v.calltasks -> %v is invalid, it must be above 0", svcsection(),
                          grpcOpt.callTasks));
  if (Status st = InitLoadReporting(options); !st.ok()) return st;    // 8-9
  if (Status st = InitCapacity(clock); !st.ok()) return st;           // 10
  if (Status st = InitSidGenerator(clock); !st.ok()) return st;       // 11
  if (Status st = CheckLaterComponents(pelkin); !st.ok()) return st;  // 12-14
  if (Status st = InitMetrics(); !st.ok()) return st;                 // 15
  InitRateLimiter(clock);                                             // 16
  if (Status st = InitVCpu(clock); !st.ok()) return st;               // 17
  return InitVerification(options.bvt_env);                           // 18
}

// 2. Configuration.
Status ToolBox::InitConfig() {
  const CfgMeta& m = Bc.CfgData;
  auto opt = utils::NewCfgOption(
      {utils::WithCfgDefault(m.CfgDefault), utils::WithCfgVersion(m.Version),
       utils::WithCfgPrj(m.Project), utils::WithCfgGroup(m.Group), utils::WithCfgService(m.Service),
       utils::WithCfgName(m.CfgName), utils::WithCfgURL(m.CompanionUrl),
       utils::WithCfgCB(m.CallBack), utils::WithCfgCachePath(m.CachePath)});
  auto cfg = utils::NewCfg(static_cast<int>(Bc.CfgMode), opt);
  // The options enter the error text in the form MaskedOption returns, not directly. Cfg stays
  // null on this path, so no later step may run.
  if (!cfg.ok())
    return Status(
        Sprintf("CreateConfiguratorErr:%v,logCfgOpt:%v", cfg.status(), utils::MaskedOption(*opt)));
  Cfg = *cfg;
  return Status();
}

// 3. Logger (section log).
Status ToolBox::InitLogger() {
  const utils::Configure& c = *Cfg;
  const std::string level = StrOr(c, "log", "level", "warn");
  const std::string file = StrOr(c, "log", "file", "vopras.log");
  const int64_t size = IntOr(c, "log", "size", 10);
  const int64_t count = IntOr(c, "log", "count", 10);
  const int64_t die = IntOr(c, "log", "die", 10);
  auto async_r = c.GetInt("log", "async");
  // The two switches have opposite defaults: async is on unless the key reads as 0, while caller
  // is off unless it reads as something other than 0.
  const bool async = !async_r.ok() || *async_r != 0;
  const int64_t cache = IntOr(c, "log", "cache", -1);
  const int64_t batch = IntOr(c, "log", "batch", 16384);
  auto caller_r = c.GetInt("log", "caller");
  const bool caller = caller_r.ok() && *caller_r != 0;
  const int64_t wash = IntOr(c, "log", "wash", 60);
  auto log = utils::NewLocalLog(std::vector<utils::LogOption>{
      utils::SetWash(static_cast<int>(wash)), utils::SetCaller(caller),
      utils::SetBatchSize(static_cast<int>(batch)),
      utils::SetCacheMaxCount(static_cast<int>(cache)), utils::SetAsync(async),
      utils::SetLevel(level), utils::SetFileName(file), utils::SetMaxSize(static_cast<int>(size)),
      utils::SetMaxBackups(static_cast<int>(count)), utils::SetMaxAge(static_cast<int>(die))});
  if (!log.ok()) return Status(Sprintf("loggerErr:%v", log.status()));
  Log = *log;
  // Thrift's own lines (a refused agent, for one) go to the program's log, through the repeat
  // limit of the process's one Thrift output, whether or not tracing is on.
  korrin::flume::SetThriftSink([w = std::weak_ptr<utils::Logger>(Log)](std::string_view line) {
    // The sink holds only a weak_ptr and so does not keep the logger alive; once the logger is
    // gone, lock() gives null and the line is dropped. The text is passed as an argument of "%v",
    // so a percent sign in it is not taken for a format directive.
    if (auto l = w.lock()) l->Errorf("%v", std::string(line));
  });
  // The closer owns a share of the logger, so Closeout finds it alive even when the ToolBox has
  // already let go of Log.
  closers->Add(kKillerLow, "logger", [l = Log] { l->Closeout(); });
  const std::string log_line = Sprintf(
      "utils.NewLocalLog success. -> LOGLEVEL:%v, FILENAME:%v, MAXSIZE:%v, MAXBACKUPS:%v, "
      "MAXAGE:%v\n",
      level, file, size, count, die);
  StdLine(log_line);
  Log->Errorf("braskVer:%v,service:%v", kBraskVersion, svcsection());
  Log->Infof(log_line);
  return Status();
}

// 4. Own address and listener.
Status ToolBox::InitListener() {
  const utils::Configure& c = *Cfg;
  const std::string& svc = svcsection();
  const std::string host = StrOr(c, svc, "host", "");
  const std::string card = StrOr(c, svc, "netcard", "");
  auto ip = utils::Host2Ip(host, card);
  // No address has been found at this point, so the ip part of the text is empty.
  if (!ip.ok()) return Status(Sprintf("host2Ip:%v,ip:%v,netCard:%v", ip.status(), "", card));
  const int64_t port_cfg = IntOr(c, svc, "port", 0);
  const int64_t reuse = IntOr(c, svc, "reuseport", 0);
  std::string own = *ip;
  // An address with a colon is IPv6 and needs brackets to keep the port apart: "::1" with port 80
  // becomes "[::1]:80". Such an address can get through this step, but the session-id generator of
  // step 11 refuses it.
  std::string joined =
      (own.find(':') != std::string::npos ? "[" + own + "]" : own) + ":" + std::to_string(port_cfg);
  auto lis_r = NewListener(reuse, joined);
  if (!lis_r.ok()) {
    // The cause of the failure goes to the log only. The returned text names the address, and the
    // port when it is not 0.
    Log->Errorf("listen %v: %v", joined, lis_r.status());
    std::string text = "can't listen " + own;
    if (port_cfg != 0) text += ":" + std::to_string(port_cfg);
    return Status(text);
  }
  lis = std::move(*lis_r);
  // Later steps take the port from the listener and not from the key. With the default of 0 the
  // key names no port, so the two can differ.
  const int port = lis->port();
  Both(Sprintf("host2ip->ip:%v,port:%v\n", own, port));
  // The session ids, tracing, the metrics adapter and registration read the address from here,
  // which is why they must come after this step.
  NetManager = Net(own, port);
  return Status();
}

// 5-7. Connection time-out, the registration switch (returned for step 14), gRPC limits in
// mebibytes.
base::Result<int64_t> ToolBox::ReadServiceSettings() {
  const utils::Configure& c = *Cfg;
  const std::string& svc = svcsection();
  // Neither this value nor callTasks is checked here; Init refuses bad ones right after this
  // method returns.
  grpcOpt.connectionTimeout = IntOr(c, svc, "grpctimeout", 120);
  grpcOpt.callTasks = IntOr(c, svc, "calltasks", 0);
  auto pelkin_r = c.GetInt(svc, "pelkin");
  // An unreadable switch is printed as 0; the status next to it shows that the read failed.
  Both(Sprintf("pelkinSwitch:%v,pelkinSwitchErr:%v\n", pelkin_r.ok() ? *pelkin_r : 0,
               pelkin_r.status()));
  // The shift turns mebibytes into bytes: the default 4 becomes 4194304.
  grpcOpt.maxReceiveMessageSize = IntOr(c, svc, "maxreceive", 4) << 20;
  grpcOpt.maxSendMessageSize = IntOr(c, svc, "maxsend", 4) << 20;
  grpcOpt.readBufferSize = IntOr(c, svc, "conn-rbuf", 0) << 20;
  grpcOpt.writeBufferSize = IntOr(c, svc, "conn-wbuf", 2) << 20;
  const int64_t streams = IntOr(c, svc, "maxstreams", 100);
  // Clamped before the narrowing cast, which would otherwise wrap: 4294967296 would turn into 0,
  // and 0 means no limit. It becomes 4294967295 instead. A negative value becomes 0.
  grpcOpt.maxConcurrentStreams =
      static_cast<uint32_t>(std::clamp<int64_t>(streams, 0, std::numeric_limits<uint32_t>::max()));
  // A negative number of seconds becomes 0, which means that idle connections are never closed.
  // The default 600 is stored as 600000 ms.
  grpcOpt.idleTimeout = std::chrono::seconds(std::max<int64_t>(0, IntOr(c, svc, "conn-idle", 600)));
  return pelkin_r;
}

// 8-9. Load reporting v1 (section lb) and v2 (section lbv2), then the fixed settle wait, which
// every start waits whatever step 9 found. Section lbv2 absent, or "able" unreadable or 0:
// v2 reporting stays off.
Status ToolBox::InitLoadReporting(const ToolBoxOptions& options) {
  const utils::Configure& c = *Cfg;
  auto lb = BuildLbReporter(*this);
  if (!lb.ok()) return lb.status();
  lbReporter_ = *lb;
  StdLine("about to deal with pendral.");
  // Holds a step 9 error until the wait is over; returning it at once would cut the wait short.
  Status step;
  if (!c.GetSection("lbv2")) {
    StdLine("pendral is disable.");
  } else if (IntOr(c, "lbv2", "able", 0) != 0) {
    // Calling an empty std::function throws, so a missing builder is turned into an ordinary start
    // error. With default options, a configuration that switches lbv2 on therefore stops the
    // start.
    if (!options.lbv2) {
      step = Status("load reporting v2 is not part of this start");
    } else if (auto v2 = options.lbv2(*this); v2.ok()) {
      pendralReporter_ = *v2;
    } else {
      step = v2.status();
    }
  }
  // A settle_wait of 0 skips the sleep, which lets a test start without the delay.
  if (options.settle_wait.count() > 0) std::this_thread::sleep_for(options.settle_wait);
  if (!step.ok()) return Status(Sprintf("lbv2Client init fail. err:%v\n", step));
  return Status();
}

// 10. Capacity (section fc).
Status ToolBox::InitCapacity(base::Clock& clock) {
  // Both reporters must be settled by now, so this follows steps 8 and 9. Either may be null: the
  // first without section lb, the second unless v2 reporting was built.
  auto capacity = BuildCapacityComponent(*this, clock, lbReporter_, pendralReporter_);
  if (!capacity.ok()) return capacity.status();
  // Kept for step 18, which passes it to the verifier as licMax.
  capacity_max = capacity->max;
  return Status();
}

// 11. Session ids.
Status ToolBox::InitSidGenerator(base::Clock& clock) {
  // Needs the address and port that step 4 stored. The version is 0, so handles start with the
  // digit 0. An address that is not dotted IPv4 ends the start here.
  auto sid_r = NewSidGenerator(0, NetManager.GetIp(), NetManager.GetPort(), clock);
  if (!sid_r.ok()) return sid_r.status();
  sid = std::move(*sid_r);
  Both("NewSidGenerator success.\n");
  return Status();
}

// 12-14. Tracing (section trace; "able" on when absent), the metrics adapter (section mulvo; on
// when absent) and registration (must be off in this build).
Status ToolBox::CheckLaterComponents(const base::Result<int64_t>& pelkin) {
  const utils::Configure& c = *Cfg;
  if (Status st = SetUpTracing(c, {svcsection(), NetManager.GetIp(), NetManager.GetPort(), Log});
      !st.ok())
    return st;
  // 13. Metrics adapter (section mulvo; on when absent).
  {
    const bool able = IntOr(c, "mulvo", "able", 1) != 0;
    // A value out of range is moved to the nearest end instead of being refused: 15 becomes 11 and
    // -1 becomes 0.
    const int64_t backend = std::clamp<int64_t>(IntOr(c, "mulvo", "backend", 4), 0, 11);
    Status st = Monitor->initMulvo({
        WithMulvoAdapterAble(able),
        WithMulvoAdapterDs(StrOr(c, "mulvo", "ds", "nerrit")),
        WithMulvoAdapterMetricEndpoint(NetManager.GetIp()),
        WithMulvoAdapterMetricServiceName(svcsection()),
        WithMulvoAdapterMetricPort(std::to_string(NetManager.GetPort())),
        WithMulvoAdapterLogger(nullptr),
        WithMulvoAdapterMulvoDumpEnable(IntOr(c, "mulvo", "dump", 0) != 0),
        WithMulvoAdapterMulvoDeliverEnable(IntOr(c, "mulvo", "deliver", 1) != 0),
        WithMulvoAdapterMulvoHost(StrOr(c, "mulvo", "host", "127.0.0.1")),
        WithMulvoAdapterMulvoPort(std::to_string(IntOr(c, "mulvo", "port", 4545))),
        WithMulvoAdapterMulvoBackend(static_cast<int>(backend)),
    });
    // initMulvo runs even when the section is switched off, but its status counts only when it is
    // on, so a disabled adapter cannot stop the start.
    if (able) {
      if (!st.ok()) return Status(Sprintf("mulvoErr:%v", st));
      Both("mulvo init success.\n");
    }
  }

  // 14. Registration: the manager is made now, the address registered after the self check.
  StdLine("about to deal pelkin.\n");
  // A missing, unreadable or zero switch is no error: the start goes on and no address is noted
  // for registration.
  if (!pelkin.ok() || *pelkin == 0) return Status();
  StdLine("about to new pelkin.\n");
  const CfgMeta& m = Bc.CfgData;
  // Nearly the options of InitConfig, but without the default and the cache path and with the
  // logger added, so Log must exist.
  auto opt = utils::NewCfgOption({utils::WithCfgVersion(m.Version), utils::WithCfgPrj(m.Project),
                                  utils::WithCfgGroup(m.Group), utils::WithCfgService(m.Service),
                                  utils::WithCfgName(m.CfgName), utils::WithCfgURL(m.CompanionUrl),
                                  utils::WithCfgCB(m.CallBack), utils::WithCfgLog(Log)});
  auto fm = utils::NewPelkin(*opt);
  if (!fm.ok()) {
    // The same text goes to standard error and back to the caller. The boot configuration is
    // printed in the form MaskedBootConfig returns.
    const std::string text =
        Sprintf("CreatePelkin fail -> bc:%v, pelkinErr:%v", MaskedBootConfig(Bc), fm.status());
    StdLine(text);
    return Status(text);
  }
  Both("CreatePelkin success.\n");
  const std::string own = NetManager.HostPort();
  Both(Sprintf("about to call pelkinadapter.AddRegister. addr:%s\n", own));
  pelkinadapter->AddRegister(m.ApiVersion, own, *fm);
  return Status();
}

// 15. Metrics registry and windows; the admin diagnostics answer from here on.
Status ToolBox::InitMetrics() {
  const utils::Configure& c = *Cfg;
  // Comes before the switch is read, so the diagnostic commands are there even when the metrics
  // section is off.
  AddDiagnosticCommands(callsInFlight);
  StdLine("about to deal metrics.\n");
  // Only the value 1 switches metrics on; 2 counts as off, unlike "able" in section mulvo, where
  // anything but 0 means on.
  if (IntOr(c, "metrics", "able", 0) != 1) {
    StdLine("metrics is disable");
    return Status();
  }
  // StrOr would hand back an empty value as it is; here an empty label falls back to the default
  // as well.
  auto label = [&](const char* key, const char* def) {
    std::string v = StrOr(c, "metrics", key, def);
    return v.empty() ? std::string(def) : v;
  };
  const std::string idc = label("idc", "dx"), sub = label("sub", "xxx"), cs = label("cs", "3s");
  // A slice of 0 ms or less, or no slices, cannot make a window: refuse before anything is built.
  const int64_t slice_ms = IntOr(c, "metrics", "timePerSlice", 1000);
  // With the defaults the window spans 60 slices of 1000 ms, one minute.
  const int64_t win_size = IntOr(c, "metrics", "winSize", 60);
  if (slice_ms <= 0)
    return Status(Sprintf("metrics timePerSlice must be greater than 0, got %v", slice_ms));
  if (win_size <= 0)
    return Status(Sprintf("metrics winSize must be greater than 0, got %v", win_size));
  StdLine("begin to init registryInst");
  if (Status st = gauge::registryInst().initEx(sub, svcsection(), idc, cs); !st.ok()) return st;
  StdLine("begin to init sliding window");
  const std::chrono::milliseconds slice(slice_ms);
  StdLine(Sprintf("begin to init slidingWindow,timePerSlice:%v,winSize:%v\n", slice, win_size));
  auto dw = std::make_shared<delayWindow>();
  auto ew = std::make_shared<errCodeWindow>();
  // The windows are process-wide (the metrics command reads them): they run on the real clock.
  if (Status st = dw->Init(slice, win_size); !st.ok()) return Status("metrics " + st.text());
  if (Status st = ew->Init(slice, win_size); !st.ok()) return Status("metrics " + st.text());
  // The windows are stored and registered only after both have been initialised, so a failure of
  // the second leaves both members null and neither window registered.
  delayWin = dw;
  errWin = ew;
  AddSlidingDelayWindows(dw);
  AddSlidingErrCodeWindows(ew);
  return Status();
}

// 16. Rate limiter: one token per "rate" ms, "burst" tokens.
void ToolBox::InitRateLimiter(base::Clock& clock) {
  const utils::Configure& c = *Cfg;
  StdLine("about to deal rateLimiter.\n");
  const int64_t rate = IntOr(c, svcsection(), "rate", 0);
  const int64_t burst = IntOr(c, svcsection(), "burst", 0);
  // Either key alone is enough to build a limiter, for example burst 5 with rate 0. Only when both
  // are 0 does the pointer stay null, which admits every call.
  if (rate != 0 || burst != 0) {
    StdLine(Sprintf("rateLimiter,rate:%v,burst:%v\n", rate, burst));
    rateLimiter = std::make_unique<RateLimiter>(RateLimiter::FromSection(rate, burst), clock);
  }
}

// 17. Virtual CPU.
Status ToolBox::InitVCpu(base::Clock& clock) {
  StdLine("about to deal vCpuManager.\n");
  VCpuSetup vcpu_setup;
  vcpu_setup.section = svcsection();
  vcpu_setup.project = Bc.CfgData.Project;
  vcpu_setup.companion_url = Bc.CfgData.CompanionUrl;
  vcpu_setup.cfg_mode = static_cast<int>(Bc.CfgMode);
  // A plain pointer without ownership: Log must be set by now and must stay alive as long as the
  // manager uses it.
  vcpu_setup.log = Log.get();
  vcpu_setup.manager.clock = &clock;
  auto vcpu = BuildVCpuManager(*Cfg, vcpu_setup);
  if (!vcpu.ok()) return vcpu.status();
  vCpuManager = *vcpu;
  return Status();
}

// 18. Deployment verification (section bvt): off, or incomplete (a line names the read errors;
// no verifier), or on: the verifier is built and asks the deployment platform now.
Status ToolBox::InitVerification(const bvt::Env* env) {
  const utils::Configure& c = *Cfg;
  StdLine("about to deal bvtVerifier.\n");
  if (IntOr(c, "bvt", "able", 0) != 1) {
    StdLine("bvt is disable");
    return Status();
  }
  // The order is tied to the error line below, which picks the statuses by index: errs[3] is
  // "timeout" and errs[7] is "async". Moving a key here without changing that line would put
  // errors under the wrong names.
  const char* keys[] = {"service", "version",  "cfgFile", "timeout",       "platform",
                        "id",      "callback", "async",   "serviceAddress"};
  std::vector<base::Status> errs;
  bool complete = true;
  for (const char* k : keys) {
    // These two keys are read as integers, the other seven as text, with the same getters that
    // fill the arguments later.
    bool is_int = std::string(k) == "timeout" || std::string(k) == "async";
    base::Status st = is_int ? c.GetInt("bvt", k).status() : c.GetString("bvt", k).status();
    // The loop does not stop at the first failure, so one line can report the state of all nine
    // keys.
    complete = complete && st.ok();
    errs.push_back(st);
  }
  if (!complete) {
    StdLine(
        Sprintf("bvt configuration error,bvtServiceErr:%v,bvtVersionErr:%v,bvtCfgFileErr:%v,"
                "bvtTimeoutIntErr:%v,bvtPlatformErr:%v,bvtIdErr:%v,bvtCallbackErr:%v,"
                "bvtAsyncIntErr:%v,bvtServiceAddressErr:%v\n",
                errs[0], errs[1], errs[2], errs[3], errs[4], errs[5], errs[6], errs[7], errs[8]));
    // An incomplete section is reported but does not fail the start; bvtVerifier just stays null.
    return Status();
  }
  bvt::Args a;
  a.gProject = Bc.CfgData.Project;
  a.gGroup = Bc.CfgData.Group;
  // The results are dereferenced without a check because the loop above has already read each of
  // these keys successfully.
  a.gService = *c.GetString("bvt", "service");
  a.gVersion = *c.GetString("bvt", "version");
  a.gCfgFile = *c.GetString("bvt", "cfgFile");
  a.gCompanionUrl = Bc.CfgData.CompanionUrl;
  a.timeout = std::chrono::milliseconds(*c.GetInt("bvt", "timeout"));
  a.platformAddr = *c.GetString("bvt", "platform");
  a.id = *c.GetString("bvt", "id");
  a.engIp = lis->addr();
  a.callback = *c.GetString("bvt", "callback");
  // Only 1 means asynchronous; any other number, such as 2, counts as synchronous.
  a.async = *c.GetInt("bvt", "async") == 1;
  a.serviceAddress = *c.GetString("bvt", "serviceAddress");
  // This is 0 when section fc is off, since step 10 then leaves no maximum.
  a.licMax = capacity_max;
  a.service = Bc.CfgData.Service;
  // Copied because the caller's Env is const, while the verifier takes over its own by move.
  bvt::Env e = env != nullptr ? *env : bvt::Env{};
  // The command line is consulted only when no Env was supplied, so an injected one is not mixed
  // with the flags of the process.
  if (env == nullptr) {
    FlagSet& f = CommandLine();
    // Filled by position, so the flags must stay in the order of the fields of bvt::Overrides.
    // Many neighbours are strings, and the compiler would not notice two of them swapped.
    e.flags = bvt::Overrides{*f.String("bvtProject", "", ""),
                             *f.String("bvtGroup", "", ""),
                             *f.String("bvtService", "", ""),
                             *f.String("bvtVersion", "", ""),
                             *f.String("bvtCfgFile", "", ""),
                             *f.String("bvtCompanionUrl", "", ""),
                             *f.Int("bvtTimeout", 0, ""),
                             *f.String("bvtPlatform", "", ""),
                             *f.String("bvtId", "", ""),
                             *f.String("bvtEngIp", "", ""),
                             *f.String("bvtCb", "", ""),
                             *f.Int("bvtAsync", -1, ""),
                             *f.String("bvtServiceAddress", "", "")};
  }
  // The outcome of the verification is not looked at here, so this step does not fail the start.
  bvtVerifier = bvt::NewVerifier(std::move(a), std::move(e));
  return Status();
}

}  // namespace brask::server
