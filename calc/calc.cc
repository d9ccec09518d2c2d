/*
 * Loads calc.toml from a local file or through a subscription to the configuration centre, and
 * feeds usage records to a CalcCore. Init decodes the file into record_, copies the settings out,
 * sets up logging and, when enabled, initialises and runs the core; a pushed file can later stop
 * or start that same core. Calc looks at the atomic flags and its arguments, hands the record to
 * core_.Set and turns the outcome into a CalcResult. The other counting methods build an appid or
 * a channel and end in Calc, and the free functions forward to one shared Client.
 */
#include "calc/calc.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace calc {
namespace {

// Passes centre callbacks on to the client. The centre shares ownership of this handler but c_ is
// a bare pointer, so the client must outlive every callback. Only a changed file or an error has
// an effect; added and removed files are declined with false.
class PelkinHandle final : public pelkin::common::ConfigChangedHandler {
 public:
  explicit PelkinHandle(Client* c) : c_(c) {}
  bool OnConfigFileChanged(const pelkin::common::Config& config) override {
    return c_->OnConfigFileChanged(config);
  }
  bool OnConfigFilesAdded(const std::map<std::string, pelkin::common::Config>&) override {
    return false;
  }
  bool OnConfigFilesRemoved(const std::vector<std::string>&) override { return false; }
  void OnError(const pelkin::common::ConfigErrInfo& info) override { c_->OnError(info); }

 private:
  Client* const c_;
};

// An empty file gives empty text, not an error: copying nothing sets failbit on s, which is not
// tested here.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Status("open " + path + ": no such file or not readable");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Status("read " + path + ": read error");
  return s.str();
}

}  // namespace

// The initialisers read opts_ and not o, which has been moved from by then; this relies on opts_
// being declared before clock_ and core_. The core gets a callable instead of a logger pointer
// because Init may set up the process logger only after construction.
Client::Client(ClientOptions o)
    : opts_(std::move(o)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      core_(opts_.links ? opts_.links : LinkFactory(NewThriftLink), clock_,
            [this] { return log(); }) {}

Client::~Client() = default;

// May return null, so callers test the pointer before logging.
logger::Logger* Client::log() { return opts_.log ? opts_.log.get() : logger::Current(); }

// Caller holds cfg_mu_. Timeout is read as milliseconds and widened to nanoseconds: 1500 is stored
// as 1,500,000,000.
void Client::load() {
  qSize_ = record_.Calc.QueueSize;
  pNumber_ = record_.Calc.ConsumeNumber;
  topic_ = record_.Calc.Topic;
  timeout_ = std::chrono::milliseconds(record_.Calc.Timeout);
  enable_ = record_.Calc.Enable;
}

// Caller holds cfg_mu_. A local file is read again on every call, whereas the centre is asked
// until one subscription succeeds; after that, changes arrive through OnConfigFileChanged.
base::Status Client::LoadLocked() {
  if (isNative_) {
    auto text = ReadFile(nativeLogPath_);
    if (!text.ok()) return text.status();
    if (base::Status st = DecodeCalcToml(*text, record_); !st.ok()) return st;
    load();
    return base::Status();
  }
  if (norvaneInited_) return base::Status();
  if (!centre_) centre_ = opts_.centre ? opts_.centre : NewPelkinCentre();
  if (!handler_) handler_ = std::make_shared<PelkinHandle>(this);
  // Runs with cfg_mu_ held, and the mutex is not recursive, so a centre must not call the change
  // handler on this thread from inside Subscribe. On failure norvaneInited_ stays false, and the
  // next Init tries again with the same centre and handler.
  auto got = centre_->Subscribe(id_, handler_);
  if (!got.ok()) return got.status();
  // Set as soon as the subscription exists, before its content is looked at, so that no later Init
  // registers the handler a second time.
  norvaneInited_ = true;
  if (!got->has_value()) {
    return MakeError(CalcPelkinInitFailed, std::string("have no such config file : ") + kConfigName)
        .ToStatus();
  }
  if (base::Status st = DecodeCalcToml(**got, record_); !st.ok()) return st;
  load();
  return base::Status();
}

base::Status Client::Init(const std::string& url, const std::string& pro, const std::string& gro,
                          const std::string& service, const std::string& version, bool isNative,
                          const std::string& nativeLogPath) {
  inited_ = true;
  std::lock_guard lk(cfg_mu_);
  isNative_ = isNative;
  nativeLogPath_ = nativeLogPath;
  id_ = CentreIdentity{url, pro, gro, service, version};
  // Must come before the logger is set up, because level, path and format are taken from record_.
  if (base::Status st = LoadLocked(); !st.ok()) return st;

  if (!opts_.log) {
    // Any LogFormat other than exactly "json" selects console output.
    logger::ConfigOption lo{
        record_.Log.Level, record_.Log.LogPath, record_.Log.ConsolePrint,
        record_.Log.LogFormat == "json" ? logger::LogFormat::kJSON : logger::LogFormat::kConsole};
    if (base::Status st = logger::L(lo); !st.ok()) {
      std::printf("logger init failed , err = %s\n", st.text().c_str());
      std::fflush(stdout);
      return st;
    }
  }
  if (auto* l = log()) {
    l->Info("toml content after loading", {{"content", logger::RawJson{ConfigJson(record_)}}});
  }
  // Being disabled counts as success: the core stays idle until a pushed file turns enable on.
  if (!enable_) {
    if (auto* l = log()) l->Warn("calc sdk has been disabled");
    return base::Status();
  }
  // The core returns an error object on failure and nothing on success, so a true condition here
  // means failure.
  if (auto e = core_.Init(qSize_, pNumber_, topic_, record_.Calc.Hosts, timeout_)) {
    if (auto* l = log()) l->Error("calc sdk init failed", {{"error", e->Error()}});
    return e->ToStatus();
  }
  core_.Run();
  // Clears the flag that an earlier Fini may have left set; otherwise Calc would go on reporting
  // CalcStoped.
  isStop_ = false;
  if (auto* l = log()) l->Info("calc sdk init success");
  return base::Status();
}

// Holds cfg_mu_ while the core drains, so Init and the change handler wait for it. isStop_ is
// raised before the drain and enable_ is left alone, so on an enabled client Calc reports
// CalcStoped from here on.
int64_t Client::Fini() {
  std::lock_guard lk(cfg_mu_);
  isStop_ = true;
  const int64_t dropped = core_.Fini();
  if (dropped > 0) {
    if (auto* l = log()) l->Error("calc sdk finish dropped records", {{"dropped", dropped}});
  }
  FlushLog();
  return dropped;
}

void Client::FlushLog() {
  base::Status st;
  if (opts_.log)
    st = opts_.log->Sync();
  else
    st = logger::Flush();
  // Goes to stdout because the log is what has just failed.
  if (!st.ok()) std::printf("log flush failed when sdk fini , error = %s\n", st.text().c_str());
}

// Acts only on a flip of enable; returns false when the text does not decode or the core does not
// start.
bool Client::OnConfigFileChanged(const pelkin::common::Config& config) {
  std::lock_guard lk(cfg_mu_);
  if (auto* l = log()) l->Info("OnConfigFileChanged Enter");
  if (base::Status st = DecodeCalcToml(config.File, record_); !st.ok()) {
    if (auto* l = log()) {
      l->Error("toml decode failed when configFileChanged trigger",
               {{"error", st.text()}, {"configData", config.File}});
    }
    return false;
  }
  const bool next = record_.Calc.Enable;
  if (next == enable_) return true;
  if (next) {
    // On failure enable_ stays false, so the next pushed file with enable on tries again.
    if (auto e = core_.Init(qSize_, pNumber_, topic_, record_.Calc.Hosts, timeout_)) {
      if (auto* l = log()) {
        l->Error("calcCore init failed when configFileChanged trigger", {{"error", e->Error()}});
      }
      return false;
    }
    core_.Run();
    // isStop_ is cleared before enable_ is raised: Calc reads them in the opposite order, so a
    // caller let in by the new enable_ does not find the old stop flag.
    isStop_ = false;
    enable_ = true;
    return true;
  }
  if (const int64_t dropped = core_.Fini(); dropped > 0) {
    if (auto* l = log()) l->Error("calc sdk finish dropped records", {{"dropped", dropped}});
  }
  isStop_ = true;
  FlushLog();
  enable_ = false;
  return true;
}

void Client::OnError(const pelkin::common::ConfigErrInfo& info) {
  if (auto* l = log()) l->Error("pelkinHandle onError message ", {{"error", info.ErrMsg}});
}

CalcResult Client::Calc(const std::string& appid, const std::string& channel,
                        const std::string& funcs, int64_t c) {
  // A disabled client answers code 0 with no error and queues nothing, which is also the state
  // before the first load.
  if (!enable_) return {};
  // Holds the latest failed check, a later one replacing an earlier: a stopped client given an
  // empty appid ends with CalcInvalidParams. It is returned only if the core does not refuse the
  // record, since a refusal returns first.
  std::optional<CalcError> recorded;
  if (!inited_) {
    if (auto* l = log()) l->Warn("sdk have not been inited");
    recorded = MakeError(CalcHasNotInited);
  }
  if (isStop_) {
    if (auto* l = log()) l->Warn("sdk have not been started");
    recorded = MakeError(CalcStoped);
  }
  const char* bad = nullptr;
  if (appid.empty())
    bad = "appid can not be null";
  else if (channel.empty())
    bad = "channel can not be null";
  else if (funcs.empty())
    bad = "funcs can not be null";
  else if (c < 0)
    bad = "count can not less than 0";
  if (bad) {
    CalcError e = MakeError(CalcInvalidParams, bad);
    if (auto* l = log()) l->Warn("invalid parameters", {{"desc", e.Error()}});
    recorded = std::move(e);
  }
  if (auto refused = core_.Set(appid, "", channel, funcs, c)) {
    refusing_.store(true, std::memory_order_relaxed);
    // A negative result means this refusal is not logged now. Zero logs it plainly, and 7 would
    // add that seven earlier ones were left out.
    const int64_t left = refused_.Admit("calcCore set error", clock_.Now());
    if (auto* l = log(); l && left >= 0) {
      if (left > 0) {
        l->Warn("calcCore set error", {{"desc", refused->Error()}, {"left out", left}});
      } else {
        l->Warn("calcCore set error", {{"desc", refused->Error()}});
      }
    }
    // Braced initialisers are evaluated left to right, so the code is read before the error is
    // moved out; the same holds for recorded below.
    return {refused->GetCode(), std::move(refused)};
  }
  // The cheap load keeps the usual path free of an atomic write. When several callers see true at
  // once, exchange lets just one of them report the held-back counts.
  if (refusing_.load(std::memory_order_relaxed) && refusing_.exchange(false)) {
    // Records are taken again: the refusals held back are counted now.
    for (const auto& [msg, left] : refused_.Clear()) {
      if (auto* l = log()) l->Warn("calcCore set error", {{"left out", left}});
    }
  }
  if (recorded) return {recorded->GetCode(), std::move(recorded)};
  return {};
}

// Folds both ids into one appid: "a1" and "7" are counted under "SUBID_a1_7".
CalcResult Client::CalcWithSubId(const std::string& appid, const std::string& subId,
                                 const std::string& channel, const std::string& funcs, int64_t c) {
  return Calc("SUBID_" + appid + "_" + subId, channel, funcs, c);
}

CalcResult Client::CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                                    const std::string& composeid, const std::string& serviceid,
                                    const std::string& funcs, int64_t c) {
  // The error half of the pair is dropped. The channel is then empty, which Calc itself turns into
  // CalcInvalidParams.
  auto channel = generateChannel(cloudid, composeid, serviceid).first;
  return Calc(appid, channel, funcs, c);
}

CalcResult Client::CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                            const std::string& cloudid,
                                            const std::string& composeid,
                                            const std::string& serviceid, const std::string& funcs,
                                            int64_t c) {
  auto channel = generateChannel(cloudid, composeid, serviceid).first;
  return CalcWithSubId(appid, subId, channel, funcs, c);
}

// A cloud id on its own is an error with an empty channel. A service id whose cloud id is empty or
// "0" and whose compose id is empty stands alone: ("0", "", "s") gives "s". Otherwise the parts
// are joined, so ("c", "k", "s") gives "c@k@s".
std::pair<std::string, std::optional<CalcError>> generateChannel(const std::string& cloudId,
                                                                 const std::string& composeId,
                                                                 const std::string& serviceId) {
  if (!cloudId.empty() && composeId.empty() && serviceId.empty()) {
    return {"", MakeError(CalcInvalidParams)};
  }
  if ((cloudId.empty() || cloudId == "0") && composeId.empty() && !serviceId.empty()) {
    return {serviceId, std::nullopt};
  }
  return {cloudId + "@" + composeId + "@" + serviceId, std::nullopt};
}

// Initialisation of a function-local static is thread-safe, so racing first calls still share one
// Client.
Client& Default() {
  static Client* c = new Client();  // lives to process end: producers may outlast main's scope
  return *c;
}

base::Status Init(const std::string& url, const std::string& pro, const std::string& gro,
                  const std::string& service, const std::string& version, bool isNative,
                  const std::string& nativeLogPath) {
  return Default().Init(url, pro, gro, service, version, isNative, nativeLogPath);
}
int64_t Fini() { return Default().Fini(); }
CalcResult Calc(const std::string& appid, const std::string& channel, const std::string& funcs,
                int64_t c) {
  return Default().Calc(appid, channel, funcs, c);
}
CalcResult CalcWithSubId(const std::string& appid, const std::string& subId,
                         const std::string& channel, const std::string& funcs, int64_t c) {
  return Default().CalcWithSubId(appid, subId, channel, funcs, c);
}
CalcResult CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                            const std::string& composeid, const std::string& serviceid,
                            const std::string& funcs, int64_t c) {
  return Default().CalcMultiTenancy(appid, cloudid, composeid, serviceid, funcs, c);
}
CalcResult CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                    const std::string& cloudid, const std::string& composeid,
                                    const std::string& serviceid, const std::string& funcs,
                                    int64_t c) {
  return Default().CalWithSubIdMultiTenancy(appid, subId, cloudid, composeid, serviceid, funcs, c);
}

}  // namespace calc
