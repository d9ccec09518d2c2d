/*
 * Turns the "fc" section of the configuration into a Capacity holding at most one running
 * component, a session manager or a QPS limiter, chosen by the router string. The enable switch is
 * read first, then router and max, then the tuning keys, and only then is a component built from
 * those values and the caller's deps. The result also carries callbacks and a closer handle, so
 * the caller can drive the component without knowing which kind it got. Failures come back as a
 * Status, while a disabled section or an unknown router still yields a successful Capacity with no
 * component.
 */
#include "brask/server/session/capacity.h"

#include <limits>

#include "base/format.h"
#include "brask/server/session/qps_limiter.h"
#include "brask/server/session/session_manager.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"

namespace brask::server {
namespace {

constexpr const char* kFc = "fc";

// An fc key with its default when unreadable; values outside 32 bits are refused.
base::Result<int32_t> IntOr(const brask::utils::Configure& cfg, const char* key, int64_t def) {
  // A failed read is replaced by def without being reported. The value stays 64-bit until the
  // range check, so 3000000000 is refused here rather than wrapping to a negative number in the
  // cast.
  auto r = cfg.GetInt(kFc, key);
  const int64_t v = r.ok() ? *r : def;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return base::Status(base::Sprintf("fc.%s -> %v is invalid, it is out of range", key, v));
  }
  return static_cast<int32_t>(v);
}

}  // namespace

base::Result<Capacity> BuildCapacity(const brask::utils::Configure& cfg, brask::utils::Logger& log,
                                     const CapacityDeps& deps) {
  Capacity cap;
  auto able = cfg.GetInt(kFc, "able");
  // An unreadable switch counts as off, and any nonzero value, even a negative one, counts as on.
  if (!able.ok() || *able == 0) return cap;

  auto router = cfg.GetString(kFc, "router");
  auto max = cfg.GetInt(kFc, "max");
  // Unlike the tuning keys, these two have no fallback. Both are read before the test so that one
  // message can report both errors.
  if (!router.ok() || !max.ok()) {
    return base::Status(
        base::Sprintf("can't get the router、max from configurator -> routerErr:%v, maxErr:%v",
                      router.status().ToString(), max.status().ToString()));
  }
  // The read above proved that max is present; this one narrows it to 32 bits.
  auto max32 = IntOr(cfg, "max", 0);
  if (!max32.ok()) return max32.status();
  const int32_t max_lic = *max32;
  cap.max = max_lic;

  struct Key {
    const char* name;
    int64_t def;
    int32_t value = 0;
  };
  // The order matters, because the values are picked out by index below. best defaults to max:
  // with max 200 and no best key, best is 200.
  Key keys[] = {{"best", max_lic}, {"ttl", 15000},     {"roll", 5000},
                {"report", 1000},  {"strategy", 0},    {"wave", 10},
                {"tasksize", 10},  {"taskchsize", 10}, {"filterwin", 10000}};
  // Every key is checked whichever router is set, so an out-of-range wave also fails a qpsLimiter
  // setup.
  for (auto& k : keys) {
    auto v = IntOr(cfg, k.name, k.def);
    if (!v.ok()) return v.status();
    k.value = *v;
  }
  const int32_t best = keys[0].value, ttl = keys[1].value, roll = keys[2].value,
                report = keys[3].value, strategy = keys[4].value, wave = keys[5].value,
                tasksize = keys[6].value, taskchsize = keys[7].value, filterwin = keys[8].value;
  using std::chrono::milliseconds;

  if (*router == "sessionManager") {
    std::vector<SessionManagerOpt> opts = {
        WithSessionManagerTaskSize(tasksize),
        WithSessionManagerTaskChannelSize(taskchsize),
        WithSessionManagerBc(deps.bc),
        WithSessionManagerMaxLic(max_lic),
        WithSessionManagerBestLic(best),
        WithSessionManagerTimeout(milliseconds(ttl)),
        WithSessionManagerRollTime(milliseconds(roll)),
        WithSessionManagerReportInterval(report),
        WithSessionManagerReporter(deps.reporter),
        WithSessionManagerReporterv2(deps.reporterv2),
        WithSessionManagerLogger(&log),
        WithSessionManagerStrategy(strategy),
        WithSessionManagerWave(wave),
        WithSessionManagerAuthFilterWin(milliseconds(filterwin)),
    };
    if (deps.clock) opts.push_back(WithSessionManagerClock(*deps.clock));
    if (deps.fatal) opts.push_back(WithSessionManagerFatal(deps.fatal));
    opts.push_back(WithSessionManagerStop(deps.stop));
    auto sm = NewSessionManager(opts);
    if (!sm.ok()) return sm.status();
    cap.cache = *sm;
    // The callbacks hold weak pointers so they don't keep the manager alive. Once it is gone,
    // start returns a default Status and closeout does nothing.
    std::weak_ptr<SessionManager> weak = cap.cache;
    cap.start = [weak]() -> base::Status {
      if (auto s = weak.lock()) return s->Start();
      return base::Status();
    };
    cap.closeout = [weak] {
      if (auto s = weak.lock()) s->Closeout();
    };
    cap.closer_handle = cap.cache->CloserHandle();
    StdLine("NewSessionManager success.\n");
    log.Infof("NewSessionManager success.\n");
    return cap;
  }

  if (*router == "qpsLimiter") {
    std::vector<QpsLimiterOpt> opts = {
        WithQpsLimiterBc(deps.bc),
        WithQpsLimiterMaxReqCount(max_lic),
        WithQpsLimiterBestReqCount(best),
        WithQpsLimiterInterval(ttl),
        WithQpsLimiterReportInterval(milliseconds(report)),
        WithQpsLimiterReporter(deps.reporter),
        WithQpsLimiterReporterv2(deps.reporterv2),
        WithQpsLimiterLogger(&log),
    };
    if (deps.clock) opts.push_back(WithQpsLimiterClock(*deps.clock));
    auto q = NewQpsLimiter(opts);
    // Creation errors get a prefix here, while those of the session manager are passed on as they
    // are.
    if (!q.ok()) return base::Status(base::Sprintf("QpsLimiterErr:%v", q.status().text()));
    cap.qps = *q;
    std::weak_ptr<QpsLimiter> weak = cap.qps;
    // Only closeout is set on this path; start keeps whatever Capacity gives it by default.
    cap.closeout = [weak] {
      if (auto l = weak.lock()) l->Closeout();
    };
    cap.closer_handle = cap.qps->CloserHandle();
    StdLine("NewQpsLimiter success.\n");
    log.Infof("NewQpsLimiter success.\n");
    return cap;
  }

  // cap.max is already filled in at this point, so a caller can't take a set max as proof that a
  // component exists.
  return cap;  // any other router: no component, no message
}

}  // namespace brask::server
