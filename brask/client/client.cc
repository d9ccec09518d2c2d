/*
 * Builds a client from its configuration and passes its lookups and call feedback on to the
 * balancing front. NewClient works in a fixed order, since later steps use what earlier ones left
 * behind: options, discovery manager, configuration, local address, logger, balancer, tracer.
 * Teardown runs once per client, whether it is asked for by hand, by a failed build or by the
 * destructor. The balancer, logger and tracer are set up from the configuration read during the
 * build; replacing it later changes what Cfg returns and rebuilds none of them.
 */
#include "brask/client/client.h"

#include <charconv>
#include <random>

#include "base/format.h"
#include "brask/client/addr_ring.h"
#include "brask/client/errors.h"
#include "brask/utils/find_manger.h"
#include "brask/utils/host.h"
#include "brask/utils/log_registry.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"
#include "brask/utils/trace.h"

namespace brask::client {

namespace {

using utils::Configure;

// A failed read gives the default without a report, so the caller cannot tell an absent key from
// one that GetInt rejects.
int64_t IntOr(const Configure& c, std::string_view s, std::string_view k, int64_t def) {
  auto r = c.GetInt(s, k);
  return r.ok() ? *r : def;
}

// The default stands in for a failed read only: an empty string read successfully is returned as
// it is.
std::string TextOr(const Configure& c, std::string_view s, std::string_view k, std::string def) {
  auto r = c.GetString(s, k);
  return r.ok() ? *r : def;
}

// "80,16,4" -> {80, 16, 4}; a piece that is not a whole number (blanks included) fails.
base::Result<std::vector<int64_t>> Weights(const std::string& text) {
  std::vector<int64_t> out;
  std::string_view rest = text;
  for (;;) {
    // Without a further comma p is npos, substr then takes the whole rest, and the same p ends the
    // loop after the push. A trailing comma leaves one more, empty piece, so "80," fails, and so
    // does an empty text.
    std::size_t p = rest.find(',');
    std::string_view piece = rest.substr(0, p);
    int64_t v = 0;
    const char* b = piece.data();
    const char* e = b + piece.size();
    // from_chars takes a minus but no plus, so one plus is skipped here: "+5" gives 5, while a
    // lone "+" leaves nothing to parse and fails through b == e.
    if (!piece.empty() && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    // ptr != e catches text after the digits: for "16x" parsing stops at the x. A number too large
    // for int64_t fails through ec.
    if (piece.empty() || b == e || ec != std::errc() || ptr != e)
      return base::Status(base::Sprintf("can't convert %v to number", piece));
    out.push_back(v);
    if (p == std::string_view::npos) return out;
    rest.remove_prefix(p + 1);
  }
}

}  // namespace

std::string NewUuid() {
  // One generator per thread, seeded at that thread's first call, so concurrent callers need no
  // lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = gen();
    // Lowest byte first: the first draw fills b[0] to b[7], the second b[8] to b[15].
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  // The low four bits stay random and the high four become 4: 0xab turns into 0x4b. Both stamps
  // must come after the fill, which would overwrite them.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed, so 0xff becomes 0xbf and the digit after the third dash is 8,
  // 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes,
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

base::Result<std::shared_ptr<Client>> NewClient(const std::string& name, int mode,
                                                std::vector<utils::CfgOpt> opts,
                                                base::Clock& clock) {
  // The constructor is private and open to this friend, but not to make_shared. With the client
  // held from the start, an early return runs its destructor, which releases whatever has been
  // built so far.
  std::shared_ptr<Client> c(new Client(clock));
  c->name_ = name.empty() ? "sfc" : name;
  c->opt_ = std::make_shared<utils::CfgOption>();
  // The defaults go in before the caller's options, so an option that writes the same field wins.
  c->opt_->SetDef(true, true, ".", NewUuid());
  for (const auto& o : opts)
    if (o) o(*c->opt_);
  // Modes 1 (centre) and 2 (custom) find services through a discovery manager of the client's
  // own, which also reads the centre's file in mode 1. A failure below releases it again.
  if (mode == utils::kCfgCentre || mode == utils::kCfgCustom) {
    utils::WithCfgLog(nullptr)(*c->opt_);
    auto fm = utils::NewPelkin(*c->opt_);
    if (!fm.ok()) return fm.status();
    // From here DestroyClient finds the manager in fm_. If NewPelkin failed, fm_ is still null and
    // is skipped there.
    c->fm_ = *fm;
    // Must precede NewCfg, which is given this same option record.
    utils::WithCfgReader (*fm)(*c->opt_);
  }
  auto cfg = utils::NewCfg(mode, c->opt_);
  if (!cfg.ok()) return cfg.status();
  // Written without cfg_mu_, as the client has not been handed to anyone yet.
  c->cfg_ = *cfg;
  const Configure& conf = **cfg;

  // There is no logger yet, so a failure up to this point reaches the caller through the status
  // alone.
  auto ip =
      utils::Host2Ip(TextOr(conf, c->name_, "host", ""), TextOr(conf, c->name_, "netcard", ""));
  if (!ip.ok()) return ip.status();
  c->opt_->SetLocalIp(*ip);

  // The logger, from section "log". A file that a logger of the process already writes is
  // written through that logger.
  const std::string file = TextOr(conf, "log", "file", "./braskc.log");
  // On this path the other settings of section "log" are not read, and owns_log_ stays false, so
  // that DestroyClient leaves the logger running for its other users.
  if (auto shared = utils::FindLocalLog(file)) {
    c->log_ = shared;
  } else {
    // Flags are tested in two ways: caller is on for exactly 1, async is off for exactly 0. A
    // value of 2 therefore leaves caller off and async on.
    auto log = utils::NewLocalLog(
        utils::SetCaller(IntOr(conf, "log", "caller", 0) == 1),
        utils::SetLevel(TextOr(conf, "log", "level", "warn")), utils::SetFileName(file),
        utils::SetMaxSize(static_cast<int>(IntOr(conf, "log", "size", 10))),
        utils::SetMaxBackups(static_cast<int>(IntOr(conf, "log", "count", 20))),
        utils::SetMaxAge(static_cast<int>(IntOr(conf, "log", "die", 30))),
        utils::SetAsync(IntOr(conf, "log", "async", 1) != 0),
        utils::SetCacheMaxCount(static_cast<int>(IntOr(conf, "log", "cache", -1))),
        utils::SetBatchSize(static_cast<int>(IntOr(conf, "log", "batch", 16384))),
        utils::SetWash(static_cast<int>(IntOr(conf, "log", "wash", 60))));
    if (!log.ok()) return log.status();
    c->log_ = *log;
    c->owns_log_ = true;
  }
  // The option record's text, with the defaults text (which may hold passwords) masked.
  c->log_->Errorw("print opt", "opt", utils::MaskedOption(*c->opt_));

  // The failure is logged before DestroyClient, because that call stops a log writer the client
  // owns. The destructor's later call then does nothing.
  if (base::Status st = c->BuildLB(); !st.ok()) {
    c->log_->Errorf("NewClient newLB failed: %v", st);
    DestroyClient(*c);
    return st;
  }
  if (base::Status st = c->SetUpTracing(); !st.ok()) {
    c->log_->Errorf("NewClient newTracer failed: %v", st);
    DestroyClient(*c);
    return st;
  }
  c->log_->Infof("NewClient success");
  return c;
}

// Reads the client's section, creates the front, starts its tasks and last takes in fixed test
// addresses. On failure lb_ may be null or already running; the caller cleans up in both cases.
base::Status Client::BuildLB() {
  // This copy of the pointer keeps one configuration alive for all the reads below, even if cfg_
  // is replaced meanwhile.
  std::shared_ptr<Configure> cfg = Cfg();
  if (!cfg) return ECFGISNIL();
  const Configure& conf = *cfg;
  const std::string& s = name_;
  const int64_t tm = IntOr(conf, s, "conn-timeout", 1000);
  const int64_t lc = IntOr(conf, s, "conn-life-cycle", 120000);
  const int64_t retry = IntOr(conf, s, "conn-retry", 3);
  const int64_t pool = IntOr(conf, s, "conn-pool-size", 3);
  const int64_t rbuf = IntOr(conf, s, "conn-rbuf", 4096);
  const int64_t wbuf = IntOr(conf, s, "conn-wbuf", 33554432);
  int64_t maxreceive = 4194304;
  // The key is in units of 1048576 bytes while the default is in bytes: a value of 8 gives
  // 8388608, and 4 equals the default.
  if (auto r = conf.GetInt(s, "maxreceive"); r.ok()) maxreceive = *r * 1048576;
  const int64_t mode = IntOr(conf, s, "lb-mode", 0);
  const int64_t lbretry = IntOr(conf, s, "lb-retry", 1);
  const int64_t lbtimeout = IntOr(conf, s, "lb-timeout", 500);
  std::chrono::nanoseconds keepalive{0};
  // The value is in milliseconds. At zero, the default, NewChannel sets no keepalive arguments,
  // and keepalive-timeout then has no effect on the channel.
  if (auto r = conf.GetInt64(s, "keepalive"); r.ok()) keepalive = std::chrono::milliseconds(*r);
  std::chrono::nanoseconds keepalive_tm = std::chrono::milliseconds(1000);
  if (auto r = conf.GetInt64(s, "keepalive-timeout"); r.ok())
    keepalive_tm = std::chrono::milliseconds(*r);
  const int64_t slice = IntOr(conf, s, "time-per-slice", 1000);  // nanoseconds, as read
  const int64_t win = IntOr(conf, s, "win-size", 100);
  const int64_t threshold = IntOr(conf, s, "threshold", 0);
  std::chrono::nanoseconds ping = std::chrono::milliseconds(1000);
  if (auto r = conf.GetInt(s, "ping"); r.ok()) ping = std::chrono::milliseconds(*r);
  // Parsed before the front is made, so bad weights are reported ahead of a bad lb-mode.
  auto weights = Weights(TextOr(conf, s, "probability", "80,16,4"));
  if (!weights.ok()) return weights.status();

  // The front holds a plain pointer back to this client, which owns it, and shares the logger and
  // discovery manager. An lb-retry below 1 is raised to 1 by WithLBRetry.
  lb_ = loadBalance::newLB(
      log_, retry, static_cast<int>(mode),
      {WithKeepaliveTime(keepalive), WithKeepaliveTimeout(keepalive_tm), WithConLifeCycle(lc),
       WithConTimeOut(tm), WithConMax(pool), WithConFindManger(fm_), WithLBRetry(lbretry),
       WithLBTimeOut(lbtimeout), WithReadBufSize(rbuf), WithWriteBufSize(wbuf),
       WithConMaxMsg(maxreceive), WithProbabilityMatrix(*weights), WithWindowMeta(slice, win),
       WithThreshold(threshold), WithPingInterval(ping), WithClient(this)},
      *clock_);
  log_->Infof("read cfg: %d, %d, %d, %d, %d ", tm, lc, retry, pool, mode);
  // newLB gives null for a mode it does not know, such as 5, and for mode 4 with win-size 0.
  if (!lb_) return ELBMODE();
  // The tasks already run if the address parsing below fails; DestroyClient in NewClient's error
  // path stops them.
  lb_->StartTasks();
  // The key is optional: without it the build goes on and only logs the read's status. A key that
  // is present but empty is still parsed, and fails.
  auto taddrs = conf.GetString(s, "taddrs");
  if (taddrs.ok()) return ParseTestAddrs(*taddrs);
  log_->Infof("read cfg:tm:%d, lc:%d, r:%d, p:%d, lbm:%d, addr:%s, e:%v", tm, lc, retry, pool, mode,
              "", taddrs.status());
  return base::Status();
}

base::Status Client::SetUpTracing() {
  const Configure& conf = *Cfg();
  const int64_t able = IntOr(conf, "trace", "able", 1);
  if (able == -1) return base::Status();  // the process's switch stays as it is
  // Apart from -1, handled above, any value but 0 switches tracing on. The switch belongs to the
  // process, so this also affects its other clients.
  const bool on = able != 0;
  utils::loggerStd().Output_(base::Sprintf("fn:AbleTrace,able:%v\n", on));
  utils::SetEnableTrace(on);
  if (!on) return base::Status();
  return utils::InitTracer(
      TextOr(conf, "trace", "host", "127.0.0.1"), TextOr(conf, "trace", "port", "4545"),
      {utils::WithLowLoadSleepTs(static_cast<int>(IntOr(conf, "trace", "loadts", 1))),
       utils::WithMaxSpillContentSize(IntOr(conf, "trace", "spillsize", 1)),
       utils::WithWatchPort(static_cast<int>(IntOr(conf, "trace", "watchport", 12331))),
       utils::WithWatch(IntOr(conf, "trace", "watch", 0) == 1),
       utils::WithDump(IntOr(conf, "trace", "dump", 0) != 0),
       utils::WithDeliver(IntOr(conf, "trace", "deliver", 1) != 0),
       utils::WithBackend(static_cast<int>(IntOr(conf, "trace", "backend", 12))),
       utils::WithTraceLogger(log_), utils::WithSvcName(name_),
       utils::WithTraceSpill(TextOr(conf, "trace", "spill", "/log/spill")),
       utils::WithBufferSize(static_cast<int>(IntOr(conf, "trace", "buffer", 100000))),
       utils::WithBatchSize(static_cast<int>(IntOr(conf, "trace", "batch", 100))),
       utils::WithLinger(static_cast<int>(IntOr(conf, "trace", "linger", 5))),
       utils::WithSpillAble(IntOr(conf, "trace", "spill-able", 1) != 0),
       utils::WithSvcBCluster(TextOr(conf, "trace", "bcluster", "3s")),
       utils::WithSvcIDC(TextOr(conf, "trace", "idc", "dz")), utils::WithSvcIp(opt_->svc_ip),
       utils::WithSvcPort(opt_->svc_port)});
}

Client::~Client() { DestroyClient(*this); }

// Starts from a fresh CommandConfig on each call, so nothing carries over from an earlier one.
// Options run in order, and the later wins on the same field.
base::Status Client::ConfigureHystrix(const std::string& svc, const std::string& op,
                                      const std::vector<braskOpt>& opts) {
  CommandConfig cfg;
  for (const auto& o : opts)
    if (o) o(cfg);
  circuit_.configure(svc, op, cfg);
  return base::Status();
}

// call_once makes a second caller wait for the first and then return. The front stops before the
// discovery manager it was given is destroyed, and the log writer goes last, so the earlier steps
// can still log. The null checks serve clients whose build ended early.
void DestroyClient(Client& c) {
  std::call_once(c.destroyed_, [&c] {
    c.circuit_.flush();
    if (c.lb_) c.lb_->Stop();
    if (c.fm_) utils::DestroyPelkin(*c.fm_);
    if (c.log_ && c.owns_log_) utils::StopLocalLog(*c.log_);
  });
}

// The lookups use lb_ unchecked: NewClient returns a client only after BuildLB has set it.
base::Result<ConnPick> Client::GetConn(LBParams& p) { return lb_->findWithID(p, ""); }

base::Result<SFConn> Client::GetConnWithHandle(const std::string& handle,
                                               connPool::Deadline deadline) {
  return lb_->findWithHandle(handle, deadline);
}

base::Result<SFConn> Client::GetConnWithAddr(const std::string& addr, const std::string& log_id,
                                             connPool::Deadline deadline) {
  return lb_->findConn(addr, log_id, deadline);
}

// The caller's copy keeps its configuration alive after a setter has replaced it.
std::shared_ptr<Configure> Client::Cfg() const {
  std::lock_guard lk(cfg_mu_);
  return cfg_;
}

base::Status Client::SetCfgWithOption(int mode, std::shared_ptr<utils::CfgOption> opt) {
  // Loaded outside the lock, so readers of Cfg wait only for the pointer swap. Of two setters at
  // once, the last to take the lock wins.
  auto cfg = utils::NewCfg(mode, std::move(opt));
  if (!cfg.ok()) return cfg.status();
  std::lock_guard lk(cfg_mu_);
  cfg_ = *cfg;
  return base::Status();
}

base::Status Client::SetCfg(const Configure& cfg, std::shared_ptr<utils::CfgOption> opt) {
  auto next = cfg.GenNewCfg(std::move(opt));
  if (!next.ok()) return next.status();
  std::lock_guard lk(cfg_mu_);
  cfg_ = *next;
  return base::Status();
}

void Client::updateLb(const std::string& svc, const std::string& addr, const std::string& vcpu,
                      int32_t code, bool failed, int64_t dur_ns) {
  utils::dbgLoggerStd().Printf("target:%v,errcode:%v,e:%v,dur:%v\n", addr, code, failed, dur_ns);
  int64_t v = 0;
  if (!vcpu.empty()) {
    auto [p, ec] = std::from_chars(vcpu.data(), vcpu.data() + vcpu.size(), v);
    // from_chars may already have stored a leading number: "12%" leaves 12 in v. The reset makes
    // such text count as 0, like an empty one.
    if (ec != std::errc() || p != vcpu.data() + vcpu.size()) v = 0;
  }
  lb_->update(svc, addr, code, failed, dur_ns, v);
}

}  // namespace brask::client
