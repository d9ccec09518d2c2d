/*
 * Turns periodic CPU usage readings into a smoothed figure of remaining virtual CPUs and publishes
 * it as an atomic integer. BuildVCpuManager reads the service's settings, fetches the score table
 * and calls Init, which derives the host's capacity and starts two threads. Sample waits on the
 * ticker, gets a value from NextSample and leaves it in a one-slot channel; Publish takes it out,
 * scales it by StartupRate, rounds it and stores it. The threads read the host fields without a
 * lock, so Init must have written them all before it starts the threads.
 */
#include "brask/server/vcpu/vcpu.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "brask/utils/config.h"
#include "brask/utils/logger.h"
#include "brask/utils/std_logger.h"

namespace brask::server {
namespace {

using base::Result;
using base::Sprintf;
using base::Status;

// The plain and literal forms of a TOML value.
VCpuValue ValueOf(const toml::node& n) {
  // Only the integer branch fills score; for other kinds it stays empty, which is how Store
  // recognises a value it has to refuse.
  VCpuValue v;
  // value_exact matches the stored type without converting, so 16 gets a score while 16.0 is taken
  // as a float and gets none.
  if (auto i = n.value_exact<int64_t>()) return VCpuValue::Int(*i);
  if (auto d = n.value_exact<double>()) {
    v.plain = v.literal = base::FormatFloat(*d);
  } else if (auto s = n.value_exact<std::string>()) {
    v.plain = *s;
    v.literal = base::Quote(*s);
  } else if (auto b = n.value_exact<bool>()) {
    v.plain = v.literal = *b ? "true" : "false";
  } else {
    // Dates, times, arrays and nested tables end up here, with the library's own text output
    // serving as both forms.
    std::ostringstream out;
    n.visit([&out](const auto& x) { out << x; });
    v.plain = v.literal = out.str();
  }
  return v;
}

void StdOut(const std::string& line) { utils::loggerStd().Output_(line); }

}  // namespace

VCpuValue VCpuValue::Int(int64_t v) {
  VCpuValue out;
  out.score = v;
  out.plain = out.literal = std::to_string(v);
  return out;
}

base::Result<VCpuTable> VCpuTableOf(const utils::Configure& cfg) {
  std::shared_ptr<const toml::node> sec = cfg.GetSection("cpu");
  // Checked first because the error for a wrong type dereferences sec to quote its value.
  if (!sec) return Status("can't convert <nil> to table");
  const toml::table* t = sec->as_table();
  if (!t) return Status("can't convert " + ValueOf(*sec).literal + " to table");
  VCpuTable out;
  // Keys and values are copied into out, so the table stays valid after the configuration is gone.
  for (const auto& [k, v] : *t) out.emplace(std::string(k.str()), ValueOf(v));
  return out;
}

base::Result<VCpuTable> getVCpuCfg(const std::string& version, const std::string& project,
                                   const std::string& group, const std::string& service,
                                   const std::string& file_name, const std::string& url, int mode) {
  auto opt = utils::NewCfgOption({utils::WithCfgVersion(version), utils::WithCfgPrj(project),
                                  utils::WithCfgGroup(group), utils::WithCfgService(service),
                                  utils::WithCfgName(file_name), utils::WithCfgURL(url)});
  auto cfg = utils::NewCfg(mode, opt);
  if (!cfg.ok()) return cfg.status();
  return VCpuTableOf(**cfg);
}

std::string FormatVCpuTable(const VCpuTable* table) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (table) {
    // A null table leaves pairs empty and so prints like an empty one.
    for (const auto& [k, v] : *table) pairs.emplace_back(k, v.plain);
  }
  return base::FormatMap(std::move(pairs), /*in_key_order=*/true);
}

void ServingStart::Set(base::Clock::time_point t) {
  // One atomic integer holds the whole instant, so a reader on another thread sees either no start
  // or a complete one.
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
            std::memory_order_release);
}

std::optional<base::Clock::time_point> ServingStart::Get() const {
  int64_t ns = ns_.load(std::memory_order_acquire);
  // INT64_MIN marks the unset state, which leaves zero and the other negative counts usable as
  // real instants.
  if (ns == kUnset) return std::nullopt;
  return base::Clock::time_point(std::chrono::nanoseconds(ns));
}

// The object is allocated once and not deleted, so a thread still running while the process exits
// can go on reading it.
ServingStart& globalStart() {
  // Process-wide: the start of serving is one per process and read by any report.
  static ServingStart* s = new ServingStart();
  return *s;
}

double StartupRate(std::optional<base::Clock::duration> since_serving) {
  if (!since_serving) return 1.0;
  using std::chrono::seconds;
  const base::Clock::duration d = *since_serving;
  if (d > seconds(10)) return 1.0;
  // A negative duration, from a start instant still ahead of the clock, also lands here.
  if (d <= seconds(1)) return 0.05;
  // More than k s and up to k + 1 s (k = 1 .. 9): k / 10.
  for (int k = 9; k >= 1; --k) {
    // Counting down makes the first match the largest k: 5.5 s exceeds 5 s and gives 0.5, while
    // exactly 5 s does not and falls through to 0.4.
    if (d > seconds(k)) return k / 10.0;
  }
  return 0.05;
}

int64_t RoundHalfUp(double v) {
  // NaN compares false with both limits below and would reach the cast, whose result is then
  // undefined.
  if (std::isnan(v)) return 0;
  const double r = std::floor(v + 0.5);
  // 2^63 as a double; every double below it converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  // 2^63 itself does not fit in int64 but -2^63 does, hence >= here and a strict < on the lower
  // side.
  if (r >= kLimit) return std::numeric_limits<int64_t>::max();
  if (r < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// value_ has two meanings: the running sum while count_ is at most kWarmup, and the average
// afterwards.
void MovingAverage::Add(double v) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += v;
  } else if (count_ == kWarmup) {
    // This last increment makes Value start reporting; count_ then stays at 11, so it cannot
    // overflow however long the process runs.
    ++count_;
    // Turns the sum into the mean before the new value is blended in: a sum of 55 becomes 5.5, and
    // a new value of 20 gives 20/3 + 5.5 x 2/3, about 10.33.
    value_ = value_ / kWarmup;
    value_ = v * kDecay + value_ * (1 - kDecay);
  } else {
    value_ = v * kDecay + value_ * (1 - kDecay);
  }
}

VCpuManager::VCpuManager() : VCpuManager(Options{}) {}

// options_ is declared before the two references and therefore initialised first, so their
// initialisers may read it.
VCpuManager::VCpuManager(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::Clock::Real()),
      serving_start_(options_.serving_start ? *options_.serving_start : globalStart()) {}

// The order matters: the sampler is joined first so that nothing pushes into the channel once it
// is closed. The joinable checks cover a manager whose Init was not called or failed.
VCpuManager::~VCpuManager() {
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  // Publish takes no stop token; closing the channel is what ends its loop, and without it the
  // join below would wait forever.
  remainVCpuChan.Close();
  if (publisher_.joinable()) publisher_.join();
}

base::Status VCpuManager::Store(const VCpuTable& table) {
  auto& dbg = utils::dbgLoggerStd();
  dbg.Printf("fn:Store,vCpuIn:%+v\n", FormatVCpuTable(&table));
  // Built aside and swapped in at the end, so a bad value halfway through leaves the current table
  // whole.
  std::map<std::string, int64_t> next;
  for (const auto& [model, v] : table) {
    if (!v.score) return Status("can't convert " + v.literal + " to int64");
    next.emplace(model, *v.score);
  }
  // Taken once all values have converted, so readers wait only for the swap and the log line,
  // which reads the map and needs the lock too.
  std::unique_lock lk(virtualCpuRwMu);
  virtualCpuPair = std::move(next);
  dbg.Printf("fn:Store,virtualCpuPair:%+v\n", virtualCpuPair);
  return Status();
}

// A model stored with score 0 looks the same as an unknown one; Init treats both alike and falls
// back to the processor count.
int64_t VCpuManager::LoadWithModel(const std::string& model) const {
  std::shared_lock lk(virtualCpuRwMu);
  utils::dbgLoggerStd().Printf("fn:LoadWithModel,virtualCpuPair:%+v\n", virtualCpuPair);
  auto it = virtualCpuPair.find(model);
  return it == virtualCpuPair.end() ? 0 : it->second;
}

base::Status VCpuManager::Init(std::chrono::nanoseconds interval, const VCpuTable* table) {
  auto& dbg = utils::dbgLoggerStd();
  // started_ is set only after all the checks below have passed, so a call after a failed Init
  // runs the steps again.
  if (started_) {
    dbg.Println("repeat VCpuManager start....");
    return Status();
  }
  if (interval.count() <= 0)
    return Status(Sprintf("the sampling interval must be positive, got %v", interval));
  // 1-3. Table, moving average, collector.
  if (table) {
    // Must come before the model lookup in step 8, which reads the table stored here.
    if (Status st = Store(*table); !st.ok()) return st;
  }
  fittingManager = MovingAverage();
  hardWareCollector = std::make_unique<HardWareCollector>(options_.sources);
  if (Status st = hardWareCollector->Init(); !st.ok()) return st;
  interval_ = interval;
  // 4. Processor clock.
  auto mhz = hardWareCollector->GetCpuMHz();
  if (!mhz.ok()) return mhz.status();
  if (mhz->empty()) return Status("GetCpuMHz return is empty");
  // The first record stands for the whole host, here and for the model below.
  freq_ = mhz->front();
  StdOut(Sprintf("cpuMHz:%v\n", freq_));
  // 5. Processor count.
  auto cpus = hardWareCollector->GetCpus();
  if (!cpus.ok()) return Status(Sprintf("GetCpus return is err:%v", cpus.status()));
  totalPhysicalCpus_ = *cpus;
  // 6. Quota (negative: none).
  auto limit = hardWareCollector->GetCpuLimit();
  if (!limit.ok()) return Status(Sprintf("GetCpuLimit return is err:%v", limit.status()));
  // A quota of exactly 0 counts as a limit and gives a capacity of 0.
  physicalCpus_ = *limit >= 0 ? *limit : static_cast<double>(totalPhysicalCpus_);
  StdOut(Sprintf("cpulimit:%v\n", *limit));
  // 7. Model.
  auto models = hardWareCollector->GetModel();
  if (!models.ok()) return models.status();
  if (models->empty()) return Status("GetModel return is empty");
  cpuModel_ = models->front();
  StdOut(Sprintf("cpuModel:%v\n", cpuModel_));
  // 8. Score: the table's, else the processor count.
  cpuScore_ = LoadWithModel(cpuModel_);
  dbg.Printf("from LoadWithModel,cpuScore:%v\n", cpuScore_);
  // With the processor count as score, one virtual CPU equals one physical one. With a table score
  // the capacity below is the quota's share of it: a quota of 2 on 8 processors with score 16
  // gives 2 / 8 x 16 = 4.
  if (cpuScore_ == 0) {
    cpuScore_ = totalPhysicalCpus_;
    dbg.Printf("cpuScore==0,use physicalCpus,cpuScore:%v\n", cpuScore_);
  }
  StdOut(Sprintf("cpuScore:%v\n", cpuScore_));
  // 9. Virtual CPUs available to this instance.
  virtualCpus_ = cpuScore_ == 0 ? physicalCpus_
                                : physicalCpus_ / static_cast<double>(totalPhysicalCpus_) *
                                      static_cast<double>(cpuScore_);
  // 10. The two tasks.
  dbg.Printf("fn:start,interval:%v\n", interval_);
  started_ = true;
  // The ticker has to exist before sampler_ starts, because Sample dereferences it at once.
  ticker_.emplace(clock_, interval_);
  publisher_ = std::jthread([this] { Publish(); });
  // The jthread passes in its own stop token, the one the destructor's request_stop signals.
  sampler_ = std::jthread([this](std::stop_token st) { Sample(st); });
  return Status();
}

double VCpuManager::NextSample() {
  auto usage = hardWareCollector->GetCpuUsage();
  // A value that is no finite number would stay in the average for good: skip it like a failure.
  if (!usage.ok() || !std::isfinite(*usage)) {
    utils::dbgLoggerStd().Printf(
        "fn:start,remainVCpu:%v,remainVCpuErr:%v\n", 0.0,
        usage.ok() ? Status("usage is not a finite number") : usage.status());
    // Returning before Add means a failed reading neither shifts the average nor counts towards
    // the warm-up.
    return 0;
  }
  // Usage is in percent of one processor: 200 on 8 processors gives 200 / 8 / 100 = 0.25 of the
  // host.
  const double rate = *usage / static_cast<double>(totalPhysicalCpus_) / 100;
  // The load is charged against the full score, not the quota's share, so the result can be
  // negative: capacity 2, score 16 and rate 0.5 give -6.
  const double remaining = virtualCpus_ - static_cast<double>(cpuScore_) * rate;
  utils::dbgLoggerStd().Printf(
      "fn:getRemainVCpu,remainVCpu:%v,virtualCpus:%v,cpuScore:%v,usage:%v,usageRate:%v\n",
      remaining, virtualCpus_, cpuScore_, *usage, rate);
  fittingManager.Add(remaining);
  const double sample = fittingManager.Value();
  utils::dbgLoggerStd().Printf("fn:start,remainVCpu:%v,remainVCpuErr:%v\n", sample, Status());
  return sample;
}

void VCpuManager::Sample(std::stop_token st) {
  auto& dbg = utils::dbgLoggerStd();
  dbg.Println("begin to collect remain...");
  while (ticker_->Wait(st)) {
    const double sample = NextSample();
    if (remainVCpuChan.TryPush(sample)) {
      dbg.Println("write data to ch normally...");
      continue;
    }
    // The publisher has not taken the last sample: replace it by the newest.
    dbg.Println("nobody consume...");
    (void)remainVCpuChan.TryPop();
    // The slot is free by now whether TryPop or the publisher emptied it, since this thread is the
    // only one that pushes.
    if (remainVCpuChan.TryPush(sample)) dbg.Println("write data to ch...");
  }
}

void VCpuManager::Publish() {
  auto& dbg = utils::dbgLoggerStd();
  while (std::optional<double> v = remainVCpuChan.Pop()) {
    std::optional<base::Clock::duration> since;
    // Read again for each sample, so a start set after Init takes effect with the next one; until
    // then since stays empty and the rate is 1.
    if (auto start = serving_start_.Get()) since = clock_.Now() - *start;
    const double rate = StartupRate(since);
    const double product = *v * rate;
    dbg.Printf("fn:setThresholdRate,dur:%v,rate:%v,vCpu:%v\n",
               since ? *since : base::Clock::duration::max(), rate, product);
    const int64_t published = RoundHalfUp(product);
    dbg.Printf("fn:dataProcessing,data_float64:%v,data_int64:%v\n", product, published);
    // Relaxed order is enough because readers use the number alone and infer nothing about other
    // memory from it.
    RemainVCpuInt64.store(published, std::memory_order_relaxed);
    // Runs on the publishing thread after the store, so a slow callback delays the next value
    // while the sampler keeps replacing the waiting one.
    if (options_.on_publish) options_.on_publish(published);
  }
}

base::Result<std::shared_ptr<VCpuManager>> BuildVCpuManager(const utils::Configure& cfg,
                                                            const VCpuSetup& setup) {
  const std::string& s = setup.section;
  auto on = cfg.GetInt(s, "vcpu");
  // The switch is tested before anything else, so a bad interval does not stop the start while the
  // estimate is off.
  if (!on.ok() || *on != 1) {
    StdOut("vCpuManager is disable");
    // Success with a null pointer: callers have to test the pointer as well as the status.
    return std::shared_ptr<VCpuManager>();
  }
  // Milliseconds between samples; a value that is not positive (or too large to count in
  // nanoseconds) would give a ticker without a period.
  auto ms_r = cfg.GetInt64(s, "vcpu-i");
  const int64_t ms = ms_r.ok() ? *ms_r : 1000;
  // Milliseconds are multiplied by 1,000,000 on the way to nanoseconds, so 9223372036854 is the
  // largest value that still fits in int64.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms <= 0 || ms > kMaxMs)
    return Status(
        Sprintf("%s.vcpu-i is %v: the virtual-CPU sampling interval must be between 1 "
                "and %v milliseconds",
                s, ms, kMaxMs));
  auto str = [&](const char* key, const char* def) {
    auto r = cfg.GetString(s, key);
    return r.ok() ? *r : std::string(def);
  };
  const std::string ver = str("vcpu-v", "1.0.0");
  const std::string group = str("vcpu-g", "common");
  const std::string service = str("vcpu-s", "brask");
  auto table = getVCpuCfg(ver, setup.project, group, service, setup.file_name, setup.companion_url,
                          setup.cfg_mode);
  if (!table.ok() && setup.log) {
    setup.log->Errorf(
        "fetch vManager cfg failed:%v,ver:%v,prj:%v,group:%v,service:%v,url:%v,"
        "file:%v,mode:%v\n",
        table.status(), ver, setup.project, group, service, setup.companion_url, setup.file_name,
        setup.cfg_mode);
  }
  // Points into table, which outlives the Init call below; Store copies the scores, so the manager
  // keeps no pointer to it.
  const VCpuTable* t = table.ok() ? &*table : nullptr;
  StdOut(Sprintf("vCpuManager:%+v\n", FormatVCpuTable(t)));
  // The options are copied, but a clock or serving start they point to must outlive the manager.
  auto manager = std::make_shared<VCpuManager>(setup.manager);
  // The start goes on without the estimate, which then publishes 0; the reason goes to the log.
  if (Status st = manager->Init(std::chrono::milliseconds(ms), t); !st.ok() && setup.log)
    setup.log->Errorf("vCpuManager init failed:%v", st);
  return manager;
}

}  // namespace brask::server
