/*
 * Checks the rate, rounding and averaging rules on their own, then the score table, then the whole
 * manager and its set-up step on a simulated host. FakeHost answers file reads and top runs from
 * memory; Estimate and Step connect it to a fake clock and collect the published values in a
 * channel. A test advances the clock by one interval and then pops the result, which keeps it in
 * step with the manager's threads. Popping before the next advance matters, because the manager's
 * one-slot queue may replace a sample that has not been taken.
 */
#include "brask/server/vcpu/vcpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "brask/utils/config.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// The comparisons in StartupRate are strict, so the cases sit on a bound and one nanosecond past
// it: 10 s still gives 0.9 and 10 s + 1 ns gives 1.0. The case of -3 s covers a start instant that
// lies ahead of the clock.
TEST(VCpuRulesTest, StartupRateByTimeSinceServing) {
  struct Case {
    std::optional<base::Clock::duration> since;
    double want;
  };
  const Case cases[] = {
      {std::nullopt, 1.0}, {0s, 0.05}, {1s, 0.05},    {1s + 1ns, 0.1}, {2s, 0.1},
      {2500ms, 0.2},       {5s, 0.4},  {5500ms, 0.5}, {9s, 0.8},       {10s, 0.9},
      {10s + 1ns, 1.0},    {1h, 1.0},  {-3s, 0.05},
  };
  for (const Case& c : cases) {
    // The trace shows the duration as a raw tick count, which tells the failing row apart.
    SCOPED_TRACE(c.since ? std::to_string(c.since->count()) : "unset");
    EXPECT_DOUBLE_EQ(StartupRate(c.since), c.want);
  }
}

TEST(VCpuRulesTest, RoundHalfUp) {
  struct Case {
    double in;
    int64_t want;
  };
  // Negative halves go up as well: -2.5 + 0.5 is -2 and floor keeps it, while -7.6 + 0.5 is -7.1
  // and floors to -8. The huge values check the clamping at both ends, and NaN checks the early
  // return.
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -2},
      {4.8, 5},
      {12, 12},
      {-0.5, 0},
      {0.49, 0},
      {-7.6, -8},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundHalfUp(c.in), c.want);
  }
}

TEST(VCpuRulesTest, MovingAverageWarmsUpOnTenValues) {
  MovingAverage avg;
  // The sum reaches 55 here, yet Value has to read 0 up to and including the tenth value.
  for (int i = 1; i <= 10; ++i) {
    avg.Add(i);
    EXPECT_EQ(avg.Value(), 0) << i;
  }
  avg.Add(20);  // mean of 1..10 is 5.5
  EXPECT_DOUBLE_EQ(avg.Value(), 5.5 * (2.0 / 3) + 20.0 / 3);
  // About 10.33 at this point; adding 2 moves it to 10.33 x 2/3 + 2/3, about 7.56, which shows
  // that the mean is taken only once.
  const double before = avg.Value();
  avg.Add(2);
  EXPECT_DOUBLE_EQ(avg.Value(), before * (2.0 / 3) + 2.0 / 3);
}

// Callers pass text that parses, since the result is opened right after the check.
std::shared_ptr<utils::Configure> Cfg(const std::string& text) {
  auto c = utils::newBytesReader(text);
  EXPECT_TRUE(c.ok()) << c.status().ToString();
  return *c;
}

TEST(VCpuTableTest, CpuTableAndScoreStore) {
  // One value of each kind: an integer that gets a score, and a float and a string that keep only
  // their text forms for the refusals tested below.
  auto t = VCpuTableOf(*Cfg("[cpu]\n\"Intel(R) Xeon(R) Processor\" = 16\nB = 1.5\nC = \"x\"\n"));
  ASSERT_TRUE(t.ok()) << t.status().ToString();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(t->at("Intel(R) Xeon(R) Processor").score, 16);
  // The output is in key order, not in the order of the file, and the string appears without its
  // quotes.
  EXPECT_EQ(FormatVCpuTable(&*t), "map[B:1.5 C:x Intel(R) Xeon(R) Processor:16]");
  EXPECT_EQ(FormatVCpuTable(nullptr), "map[]");

  EXPECT_EQ(VCpuTableOf(*Cfg("[other]\na = 1\n")).status().text(), "can't convert <nil> to table");
  EXPECT_EQ(VCpuTableOf(*Cfg("cpu = \"fast\"\n")).status().text(),
            "can't convert \"fast\" to table");

  // Without Init the manager has no threads, and the table methods work on their own.
  VCpuManager m;
  ASSERT_TRUE(m.Store({{"A", VCpuValue::Int(16)}}).ok());
  EXPECT_EQ(m.LoadWithModel("A"), 16);
  EXPECT_EQ(m.LoadWithModel("unknown"), 0);
  // A value that is not a whole number is refused and the old table stays.
  VCpuTable frac = {{"A", VCpuValue::Int(4)}, {"B", t->at("B")}};
  // The map visits A before B, so the valid A = 4 has already been converted when 1.5 is refused;
  // the lookup at the end of the test shows that it was not kept.
  EXPECT_EQ(m.Store(frac).text(), "can't convert 1.5 to int64");
  EXPECT_EQ(m.Store({{"C", t->at("C")}}).text(), "can't convert \"x\" to int64");
  EXPECT_EQ(m.LoadWithModel("A"), 16);
}

// A scratch directory removed at the end.
struct TempDir {
  ::test::TempDir dir{"vcpu_test"};
  // dir is declared first, so the directory exists by the time its path is read.
  std::filesystem::path path = dir.path();
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

TEST(VCpuTableTest, CompanionFileInLocalMode) {
  TempDir dir;
  const std::string file = dir.Write("brask.toml", "[cpu]\n\"Model X\" = 24\n");
  // Both modes read the local file, so the centre address passed here plays no part.
  for (int mode : {0, 2}) {
    auto t = getVCpuCfg("1.0.0", "prj", "common", "brask", file, "http://centre", mode);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    EXPECT_EQ(t->at("Model X").score, 24);
  }
  // A missing file has to be an error, not an empty table.
  EXPECT_FALSE(
      getVCpuCfg("1.0.0", "prj", "common", "brask", (dir.path / "none.toml").string(), "", 0).ok());
}

// A host whose files, quota and top output a test sets.
struct FakeHost {
  // The manager's sampling thread calls run while the test thread holds the same object, hence the
  // lock in both callbacks.
  std::mutex mu;
  std::map<std::string, std::string> files;     // guarded by mu
  std::vector<base::Result<std::string>> tops;  // top outputs in turn; the last repeats
  std::size_t top_calls = 0;                    // guarded by mu

  // Writes one cpuinfo record per processor. The period is fixed at 100000, so a quota of 200000
  // means 2 processors and the default of -1 means no limit.
  FakeHost(int cpus, const std::string& model, const std::string& quota = "-1") {
    std::string info;
    for (int i = 0; i < cpus; ++i)
      info += "processor\t: " + std::to_string(i) + "\nmodel name\t: " + model +
              "\ncpu MHz\t\t: 2600.000\n\n";
    files["/proc/cpuinfo"] = info;
    files["/sys/fs/cgroup/cpu/cpu.cfs_quota_us"] = quota + "\n";
    files["/sys/fs/cgroup/cpu/cpu.cfs_period_us"] = "100000\n";
    tops.emplace_back(Top(0));
  }
  // std::to_string prints six decimals, so an idle host shows 0.000000, the text that the NaN test
  // searches for and replaces.
  static std::string Top(double cpu) {
    return "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
           "    1 root 20  0    1   1   1 S " +
           std::to_string(cpu) + " 0.1 0:01.00 init\n";
  }
  HardwareSources Sources() {
    HardwareSources s;
    // Both callbacks capture this, so the host must stay in place and outlive the manager that
    // uses them.
    s.read_file = [this](const std::string& path) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      auto it = files.find(path);
      if (it == files.end()) return base::Status("open " + path + ": no such file");
      return it->second;
    };
    s.run = [this](const std::string&, const std::vector<std::string>&) {
      std::lock_guard lk(mu);
      // Past the end the index stays on the last entry, so one entry describes a steady load. tops
      // must not be empty, or size() - 1 would wrap around.
      return tops[std::min(top_calls++, tops.size() - 1)];
    };
    return s;
  }
};

// A manager on a fake clock whose publications a test takes one by one.
struct Estimate {
  base::FakeClock clock;
  ServingStart start;
  // Far more room than any test here needs, so the callback does not block the publishing thread.
  base::Chan<int64_t> published{1000};
  // Declared last and so destroyed first: its threads are joined while the clock, the start and
  // the channel they use still exist.
  std::unique_ptr<VCpuManager> m;

  explicit Estimate(FakeHost& host) {
    VCpuManager::Options o;
    o.clock = &clock;
    o.sources = host.Sources();
    o.serving_start = &start;
    o.on_publish = [this](int64_t v) { published.Push(v); };
    m = std::make_unique<VCpuManager>(std::move(o));
  }
  // One interval passes; the value published for it.
  int64_t Tick() {
    // Matches the interval of one second that the tests pass to Init, so one call yields one
    // sample.
    clock.Advance(1s);
    int64_t v = 0;
    // The 30 s are a limit for a run that hangs; normally the value arrives as soon as the threads
    // have run.
    EXPECT_EQ(published.Pop(v, 30s), base::PopStatus::kOk);
    // The callback runs after the store, and no further sample is due before the next advance, so
    // both values must agree.
    EXPECT_EQ(m->RemainVCpuInt64.load(), v);
    return v;
  }
};

TEST(VCpuManagerTest, RemainingVirtualCpusOfTheHost) {
  // An idle host keeps all its virtual CPUs (quota / processors x score); a load takes
  // score x usage / processors of them.
  struct Case {
    const char* name;
    std::string model;  // the table scores "Model X" 16
    std::string quota;
    double top;
    int64_t idle;  // the virtual CPUs
    int64_t want;  // under the load top
  };
  // With a quota of 2 processors the capacity is 2 / 8 x 16 = 4 and the load takes 16 x 200 / 800
  // = 4, leaving 0. In the overloaded case the capacity is 2 and the load takes 16 x 400 / 800 =
  // 8, leaving -6.
  const Case cases[] = {
      {"8 processors, score 16, 200 %", "Model X", "-1", 200, 16, 12},
      {"quota of 2 processors", "Model X", "200000", 200, 4, 0},
      {"model not in the table: score 8", "Model Y", "-1", 200, 8, 6},
      {"overloaded quota", "Model X", "100000", 400, 2, -6},
  };
  for (const Case& c : cases) {
    for (const double top : {0.0, c.top}) {
      SCOPED_TRACE(std::string(c.name) + (top == 0 ? ", idle" : ", loaded"));
      // A new host and manager for each load, so each run goes through its own warm-up.
      FakeHost host(8, c.model, c.quota);
      host.tops = {FakeHost::Top(top)};
      Estimate e(host);
      VCpuTable table = {{"Model X", VCpuValue::Int(16)}};
      ASSERT_TRUE(e.m->Init(1s, &table).ok());
      for (int i = 1; i <= 10; ++i) EXPECT_EQ(e.Tick(), 0) << "warm-up sample " << i;
      const int64_t want = top == 0 ? c.idle : c.want;
      // The eleventh sample is the first one published from the average, and the average of equal
      // values is that value.
      EXPECT_EQ(e.Tick(), want);
      EXPECT_EQ(e.Tick(), want);  // a steady load stays where it settled
    }
  }
}

TEST(VCpuManagerTest, StartupRateAfterServingBegins) {
  FakeHost host(8, "Model X");
  // The load stays constant, so once the warm-up is over the estimate holds at 16 - 16 x 0.25 = 12
  // and any change comes from the start-up rate alone.
  host.tops = {FakeHost::Top(200)};
  Estimate e(host);
  VCpuTable table = {{"Model X", VCpuValue::Int(16)}};
  ASSERT_TRUE(e.m->Init(1s, &table).ok());
  for (int i = 0; i < 10; ++i) e.Tick();
  EXPECT_EQ(e.Tick(), 12);  // serving start not set yet: the full value
  // Each publication happens one interval after the current fake time.
  e.start.Set(e.clock.Now() + 1s - 5500ms);
  EXPECT_EQ(e.Tick(), 6);  // 5.5 s: 0.5 x 12
  EXPECT_EQ(e.Tick(), 7);  // 6.5 s: 0.6 x 12 = 7.2
  e.start.Set(e.clock.Now() + 1s - 5s);
  EXPECT_EQ(e.Tick(), 5);  // exactly 5 s: 0.4 x 12 = 4.8
  e.start.Set(e.clock.Now() + 1s - 10s);
  EXPECT_EQ(e.Tick(), 11);  // exactly 10 s: 0.9 x 12 = 10.8
  EXPECT_EQ(e.Tick(), 12);  // 11 s
  // Puts the start exactly at the time of the next tick, so no time has passed when that sample is
  // published.
  e.start.Set(e.clock.Now() + 1s);
  EXPECT_EQ(e.Tick(), 1);  // 0 s: 0.05 x 12 = 0.6
}

// A failed reading must not count towards the warm-up. If the missing top did, the eleventh tick
// would already publish 12 instead of 0.
TEST(VCpuManagerTest, FailedSamplePublishesZeroAndIsNotAveraged) {
  FakeHost host(8, "Model X");
  const base::Result<std::string> missing =
      base::Status("exec: \"top\": executable file not found in $PATH");
  // 5 good samples, a missing top, 5 good ones (the warm-up ends with them), then NaN, then good.
  host.tops.clear();
  for (int i = 0; i < 5; ++i) host.tops.push_back(FakeHost::Top(200));
  host.tops.push_back(missing);
  for (int i = 0; i < 5; ++i) host.tops.push_back(FakeHost::Top(200));
  // Swaps the eight characters of 0.000000 for nan, so top itself succeeds and only the number is
  // unusable.
  host.tops.emplace_back(
      std::string(FakeHost::Top(0)).replace(FakeHost::Top(0).find("0.000000"), 8, "nan"));
  host.tops.emplace_back(FakeHost::Top(200));
  Estimate e(host);
  VCpuTable table = {{"Model X", VCpuValue::Int(16)}};
  ASSERT_TRUE(e.m->Init(1s, &table).ok());
  for (int i = 0; i < 11; ++i) EXPECT_EQ(e.Tick(), 0) << i;  // 10 averaged, 1 failed
  EXPECT_EQ(e.Tick(), 0);                                    // the NaN sample: 0, not averaged
  EXPECT_EQ(e.Tick(), 12);  // the 11th averaged value ends the warm-up
}

TEST(VCpuManagerTest, InitFailuresLeaveZeroAndNoTasks) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    VCpuTable table;
    std::string err;
  };
  // score stays empty, just as ValueOf leaves it for a float.
  VCpuValue half;
  half.plain = half.literal = "2.5";
  const VCpuTable frac = {{"Model X", half}};
  // The cases fail at successive steps of Init: the table, then the processor records, then the
  // quota. All of them come before the threads are started.
  const Case cases[] = {
      {"fractional score", [](FakeHost&) {}, frac, "can't convert 2.5 to int64"},
      {"no processor records",
       [](FakeHost& h) { h.files["/proc/cpuinfo"] = ""; },
       {},
       "inter error"},
      {"cpuinfo unreadable",
       [](FakeHost& h) { h.files.erase("/proc/cpuinfo"); },
       {},
       "open /proc/cpuinfo: no such file"},
      {"no quota files",
       [](FakeHost& h) { h.files.erase("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"); },
       {},
       "GetCpuLimit return is err:open /sys/fs/cgroup/cpu/cpu.cfs_quota_us: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(8, "Model X");
    c.setup(host);
    Estimate e(host);
    // The whole text is compared, which also shows which step failed and whether it added its own
    // prefix.
    EXPECT_EQ(e.m->Init(1s, &c.table).text(), c.err);
    // Five intervals pass; a running sampler would have called top during them.
    e.clock.Advance(5s);
    EXPECT_EQ(host.top_calls, 0u);
    EXPECT_EQ(e.m->RemainVCpuInt64.load(), 0);
  }
  FakeHost host(8, "Model X");
  Estimate e(host);
  // The interval is checked before the table and the host are read, so a null table does not
  // matter here.
  EXPECT_FALSE(e.m->Init(0s, nullptr).ok());
}

TEST(VCpuManagerTest, SecondInitStartsNothing) {
  FakeHost host(8, "Model X");
  Estimate e(host);
  // No table is given, so the model lookup finds nothing and the score falls back to the 8
  // processors.
  ASSERT_TRUE(e.m->Init(1s, nullptr).ok());
  ASSERT_TRUE(e.m->Init(1s, nullptr).ok());
  e.Tick();
  int64_t extra = 0;
  // Waits in real time for a second value from the same tick, which another sampler would have
  // produced.
  EXPECT_EQ(e.published.Pop(extra, 50ms), base::PopStatus::kTimeout);  // one sampler only
  // The tick above was the first of the ten warm-up samples, so nine remain.
  for (int i = 2; i <= 10; ++i) e.Tick();
  EXPECT_EQ(e.Tick(), 8);  // idle, no table: the score is the processor count
}

// The toolbox step, on a service section named "svc".
struct Step {
  // setup is declared after the clock, host and channel that its options point to. serving_start
  // is left null, so the manager uses the process-wide start, which no test here sets, and the
  // rate stays at 1.
  base::FakeClock clock;
  TempDir dir;
  FakeHost host{8, "Model X"};  // idle
  base::Chan<int64_t> published{1000};
  VCpuSetup setup;
  Step() {
    setup.section = "svc";
    setup.file_name = dir.Write("brask.toml", "[cpu]\n\"Model X\" = 16\n");
    setup.manager.sources = host.Sources();
    setup.manager.clock = &clock;
    setup.manager.on_publish = [this](int64_t v) { published.Push(v); };
  }
  // The value the manager publishes once its warm-up is over: on the idle host, its score.
  int64_t Settled() {
    int64_t v = 0;
    for (int i = 1; i <= 11; ++i) {
      clock.Advance(1s);
      EXPECT_EQ(published.Pop(v, 30s), base::PopStatus::kOk) << i;
    }
    return v;
  }
};

TEST(VCpuStepTest, SwitchIntervalAndTable) {
  struct Case {
    const char* section;
    bool ok, on;
    std::string err;
  };
  // The text "1" switches the estimate on just like the number. The last row has a bad interval
  // but is off, so the interval is not looked at and the step succeeds.
  const Case cases[] = {
      {"", true, false, ""},
      {"vcpu = 2\n", true, false, ""},
      {"vcpu = 1\n", true, true, ""},
      {"vcpu = \"1\"\n", true, true, ""},
      {"vcpu = 1\nvcpu-i = 250\n", true, true, ""},
      {"vcpu = 1\nvcpu-i = 0\n", false, false,
       "svc.vcpu-i is 0: the virtual-CPU sampling interval must be between 1 and "
       "9223372036854 milliseconds"},
      {"vcpu = 1\nvcpu-i = -5\n", false, false,
       "svc.vcpu-i is -5: the virtual-CPU sampling interval must be between 1 and "
       "9223372036854 milliseconds"},
      {"vcpu = 0\nvcpu-i = 0\n", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // Declared before r and so destroyed after it: the manager joins its threads while the clock
    // and host are still there.
    Step s;
    auto cfg = Cfg(std::string("[svc]\n") + c.section);
    auto r = BuildVCpuManager(*cfg, s.setup);
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    if (!c.ok) {
      EXPECT_EQ(r.status().text(), c.err);
      continue;
    }
    // Off is reported as success with a null pointer, so the status alone cannot tell the two
    // apart.
    ASSERT_EQ(*r != nullptr, c.on);
    if (c.on) {
      EXPECT_EQ(s.Settled(), 16);  // the table of the companion file
    }
  }
}

TEST(VCpuStepTest, MissingOrBadCompanionFile) {
  {
    Step s;
    // Only the file name changes; the fetch fails, and the manager must still start and sample.
    s.setup.file_name = (s.dir.path / "absent.toml").string();
    auto r = BuildVCpuManager(*Cfg("[svc]\nvcpu = 1\n"), s.setup);
    ASSERT_TRUE(r.ok());
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(s.Settled(), 8);  // no table: the processor count
  }
  {
    Step s;
    // Overwrites the valid file that Step wrote. This one can be read, so the failure comes later,
    // when Store refuses 1.5 inside Init.
    s.dir.Write("brask.toml", "[cpu]\n\"Model X\" = 1.5\n");
    auto r = BuildVCpuManager(*Cfg("[svc]\nvcpu = 1\n"), s.setup);
    ASSERT_TRUE(r.ok());
    ASSERT_NE(*r, nullptr);  // kept although its Init failed: it publishes 0
    // Three default intervals pass; as Init failed before creating the threads, top is not run and
    // the value stays at its initial 0.
    s.clock.Advance(3s);
    EXPECT_EQ(s.host.top_calls, 0u);
    EXPECT_EQ((*r)->RemainVCpuInt64.load(), 0);
  }
}

}  // namespace
}  // namespace brask::server
