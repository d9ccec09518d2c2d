/*
 * Checks the collector against scripted files and a scripted top, then RunProgram and the
 * collector against the real system. FakeMachine supplies the sources: a test fills in its
 * contents, builds a HardWareCollector from Sources() and compares results or exact error texts.
 * Tables of cases cover the parsers' edges. The counter test adds a fake clock and a second
 * thread, so its interval passes without real waiting.
 */
#include "brask/server/vcpu/hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// Files and a top runner that a test fills in. A path may hold several contents, returned one
// after the other (the last one stays).
struct FakeMachine {
  // Needed because the counter test reads files from a second thread.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> files;  // guarded by mu
  std::map<std::string, int> reads;                       // guarded by mu
  // An empty output by default: a run succeeds but has no process line until a test sets one.
  base::Result<std::string> top = std::string();
  std::vector<std::vector<std::string>> runs;  // argv[1..] of each run, guarded by mu
  std::string program;

  // Replaces the contents but keeps the read count. That does no harm, since with a single content
  // every count leads to it.
  void Set(const std::string& path, std::string content) {
    std::lock_guard lk(mu);
    files[path] = {std::move(content)};
  }
  // The functions capture this, so the machine has to outlive each collector built from it.
  HardwareSources Sources(base::Clock* clock = nullptr) {
    HardwareSources s;
    s.read_file = [this](const std::string& path) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      auto it = files.find(path);
      // Has the form of ReadWholeFile's error, so tests can compare whole messages.
      if (it == files.end()) return base::Status("open " + path + ": No such file or directory");
      int n = reads[path]++;
      // With two contents, reads 0, 1 and 2 return the first, the second and the second again.
      return it->second[std::min<std::size_t>(n, it->second.size() - 1)];
    };
    s.run = [this](const std::string& prog, const std::vector<std::string>& args) {
      std::lock_guard lk(mu);
      program = prog;
      runs.push_back(args);
      return top;
    };
    // A fixed id, so the counter test knows to fill in /proc/4242/stat.
    s.pid = [] { return 4242; };
    s.clock = clock;
    return s;
  }
};

// The process line has 12 fields, so the parser takes %CPU from index 8 and %MEM from index 9. The
// summary lines above the header don't contain "PID" and are skipped.
constexpr char kTopSample[] =
    "top - 22:54:02 up 37 min,  0 user,  load average: 9.03, 6.79, 3.79\n"
    "Tasks:   1 total,   0 running,   1 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 33.3 us,  0.0 sy, 66.7 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "MiB Mem :  24103.6 total,  15356.6 free,   3592.0 used,   5488.0 buff/cache\n"
    "\n"
    "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
    "    1 root      20   0   82884  20240   9452 S 200.0   0.1   0:08.84 process_a+\n";

TEST(TopOutputTest, ProcessLineFieldsCountedFromTheEnd) {
  struct Case {
    const char* name;
    std::string out;
    bool ok, found;
    double cpu, mem;
  };
  // A blank line straight after the header counts as the process line and fails for lack of
  // fields, whereas no line at all succeeds with found false. In the repeated-header case the
  // second "PID" line is passed over and 7 and 8 are read from the next.
  const Case cases[] = {
      {"real layout", kTopSample, true, true, 200.0, 0.1},
      {"many blanks", "PID USER %CPU %MEM TIME+ COMMAND\n1   x    12.5     3.1   0:01.00   init\n",
       true, true, 12.5, 3.1},
      {"repeated header", "PID\nPID again\n1 a 7 8 t c\n", true, true, 7, 8},
      {"nothing after header", "x\n  PID USER %CPU %MEM TIME+ COMMAND\n", true, false, 0, 0},
      {"no header", "1 root 5.0 1.0 0:00 init\n", true, false, 0, 0},
      {"empty output", "", true, false, 0, 0},
      {"three fields", "PID\n1.0 2.0 cmd\n", false, false, 0, 0},
      {"empty process line", "PID\n\n", false, false, 0, 0},
      {"mem not a number", "PID\n1 5.0 x 0:00 init\n", false, false, 0, 0},
      {"cpu not a number", "PID\n1 5,0 1.0 0:00 init\n", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTopOutput(c.out);
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    // A failed result holds no value, so the fields are compared only on success.
    if (!c.ok) continue;
    EXPECT_EQ(r->found, c.found);
    EXPECT_DOUBLE_EQ(r->cpu, c.cpu);
    EXPECT_DOUBLE_EQ(r->mem, c.mem);
  }
  EXPECT_EQ(ParseTopOutput("PID\n1 5.0 x 0:00 init\n").status().text(),
            "parsing \"x\": invalid syntax");
}

TEST(HardwareCollectorTest, UsageRunsTopWithThreeArguments) {
  FakeMachine m;
  m.top = std::string(kTopSample);
  HardWareCollector hw(m.Sources());
  auto cpu = hw.GetCpuUsage();
  ASSERT_TRUE(cpu.ok()) << cpu.status().ToString();
  EXPECT_DOUBLE_EQ(*cpu, 200.0);
  auto mem = hw.GetMemUsage();
  ASSERT_TRUE(mem.ok());
  EXPECT_DOUBLE_EQ(*mem, 0.1);
  EXPECT_EQ(m.program, "top");
  // CPU and memory use each start their own run, hence two.
  ASSERT_EQ(m.runs.size(), 2u);
  EXPECT_EQ(m.runs[0], (std::vector<std::string>{"-p 1", "-b", "-n 1"}));

  // One argument, or no positive duration in second place: still the top method.
  for (std::vector<std::any> args : {std::vector<std::any>{1s}, std::vector<std::any>{1, 0ms},
                                     std::vector<std::any>{1, std::string("x")}}) {
    // One argument alone, a zero duration and a string each leave no positive interval, so each
    // adds a run of top: 2 + 3 = 5 below.
    ASSERT_TRUE(hw.GetCpuUsage(args).ok());
  }
  EXPECT_EQ(m.runs.size(), 5u);

  // A failed run gives its error; a missing process line gives 0 without one.
  m.top = base::Status("exec: \"top\": executable file not found in $PATH");
  EXPECT_EQ(hw.GetCpuUsage().status().text(), "exec: \"top\": executable file not found in $PATH");
  // A header without a process line stands for a process that top didn't list.
  m.top = std::string("PID USER\n");
  auto none = hw.GetCpuUsage();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

TEST(HardwareCollectorTest, ProcessorRecordsAndCount) {
  FakeMachine m;
  m.Set("/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: X\nmodel name\t: Intel(R) Xeon(R) Processor\n"
        "cpu MHz\t\t: 2599.998\n\nprocessor\t: 1\nmodel name\t: Other\ncpu MHz\t\t: 1200\n\n");
  HardWareCollector hw(m.Sources());
  EXPECT_EQ(hw.GetModel().status().text(), "inter error");  // before Init: no records
  ASSERT_TRUE(hw.Init().ok());
  EXPECT_EQ(*hw.GetModel(), (std::vector<std::string>{"Intel(R) Xeon(R) Processor", "Other"}));
  EXPECT_EQ(*hw.GetCpuMHz(), (std::vector<double>{2599.998, 1200}));
  EXPECT_EQ(*hw.GetCpus(), 2);
  // The count is asked anew; the records are those of Init.
  m.Set("/proc/cpuinfo", "processor : 0\n");
  // The file now lists one processor, yet the two records taken at Init remain.
  EXPECT_EQ(*hw.GetCpus(), 1);
  EXPECT_EQ(hw.GetModel()->size(), 2u);
  // No "processor" lines: the per-processor lines of /proc/stat.
  m.Set("/proc/cpuinfo", "Hardware : x\n");
  // Only "cpu0" and "cpu1" count; the summary line and "intr" don't, which gives 2.
  m.Set("/proc/stat", "cpu  1 2 3\ncpu0 1 1 1\ncpu1 0 1 2\nintr 5\n");
  EXPECT_EQ(*hw.GetCpus(), 2);
  // With the summary line alone the fallback finds nothing either, and the count becomes an error.
  m.Set("/proc/stat", "cpu  1 2 3\n");
  EXPECT_EQ(hw.GetCpus().status().text(), "no logical processors found");

  // An empty file passes Init and fails only in the getters; a missing file already fails Init.
  FakeMachine empty;
  empty.Set("/proc/cpuinfo", "");
  HardWareCollector none(empty.Sources());
  ASSERT_TRUE(none.Init().ok());
  EXPECT_EQ(none.GetCpuMHz().status().text(), "inter error");
  FakeMachine missing;
  HardWareCollector broken(missing.Sources());
  EXPECT_EQ(broken.Init().text(), "open /proc/cpuinfo: No such file or directory");
}

TEST(HardwareCollectorTest, CpuLimitFromVersion1AndUnifiedHierarchy) {
  const std::string q1 = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
  const std::string p1 = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool ok;
    double want;
    std::string err;
  };
  // In the tightest case "/a/b" has no quota, "/a" gives 300000 / 100000 = 3 and the root file is
  // absent, so 3 wins. Without /proc/self/cgroup only the root's cpu.max is tried. With no files
  // at all the version 1 error comes back. No quota is -0.00001 in version 1 but exactly -1 in
  // version 2.
  const Case cases[] = {
      {"v1 no quota", {{q1, "-1\n"}, {p1, "100000\n"}}, true, -0.00001, ""},
      {"v1 two processors", {{q1, "200000\n"}, {p1, "100000\n"}}, true, 2, ""},
      {"v1 quota not a number",
       {{q1, "lots\n"}, {p1, "100000\n"}},
       false,
       0,
       "parsing \"lots\": invalid syntax"},
      {"v1 period missing",
       {{q1, "200000\n"}},
       false,
       0,
       "open " + p1 + ": No such file or directory"},
      {"v1 period zero", {{q1, "200000\n"}, {p1, "0\n"}}, false, 0, p1 + ": invalid period 0"},
      {"v2 in a container", {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, true, 1.5, ""},
      {"v2 no quota", {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, true, -1, ""},
      {"v2 tightest on the way up",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu io\n"}},
       true,
       3,
       ""},
      {"v2 host root without cpu.max",
       {{"/proc/self/cgroup", "0::/user.slice\n"}, {"/sys/fs/cgroup/cgroup.controllers", "cpu\n"}},
       true,
       -1,
       ""},
      {"v2 unreadable cpu.max",
       {{"/sys/fs/cgroup/cpu.max", "a b c\n"}},
       false,
       0,
       "cpu.max: unexpected content \"a b c\\n\""},
      {"no control-group files", {}, false, 0, "open " + q1 + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const auto& [path, content] : c.files) m.Set(path, content);
    HardWareCollector hw(m.Sources());
    auto r = hw.GetCpuLimit();
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.status().text(), c.err);
    }
  }
}

TEST(HardwareCollectorTest, InDocker) {
  struct Case {
    const char* content;
    bool ok, want;
    const char* err;
  };
  // In the last case the first line passes because it contains "name"; the second has neither word
  // and becomes the error text.
  const Case cases[] = {
      {"", true, true, ""},
      {"12:name=systemd:/docker/ab\n11:cpu:/docker/ab\n", true, true, ""},
      {"1:name=systemd:/\n0::/init.scope\n", false, false, "0::/init.scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    FakeMachine m;
    m.Set("/proc/1/cgroup", c.content);
    auto r = HardWareCollector(m.Sources()).InDocker();
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.status().text(), c.err);
    }
  }
}

TEST(HardwareCollectorTest, CounterMethodOverAnInterval) {
  base::FakeClock clock;
  // The sums of fields 14 to 17 are 100 + 50 + 5 + 5 = 160 at first and 160 + 70 + 5 + 5 = 240
  // after the interval.
  FakeMachine m;
  // The command name holds blanks and parentheses; fields 14 to 17 follow it.
  m.files["/proc/4242/stat"] = {"4242 (my (odd) proc) S 1 2 3 4 5 6 7 8 9 10 100 50 5 5 20 0 1\n",
                                "4242 (my (odd) proc) S 1 2 3 4 5 6 7 8 9 10 160 70 5 5 20 0 1\n"};
  // The summary lines add up to 10000 and 10400. The "cpu0" line must not enter the sum.
  m.files["/proc/stat"] = {"cpu  1000 0 1000 8000 0 0 0 0 0 0\ncpu0 1 2\n",
                           "cpu  1100 0 1100 8200 0 0 0 0 0 0\ncpu0 1 2\n"};
  HardWareCollector hw(m.Sources(&clock));
  base::Result<double> r = 0.0;
  // The call sleeps on the fake clock until the test advances it, so it needs a thread of its own.
  // r is read only after the join.
  std::thread t([&] { r = hw.GetCpuUsage({1, std::chrono::milliseconds(500)}); });
  // Waiting for the sleeper first makes sure the opening readings are done before the clock moves.
  clock.WaitForSleepers(1);
  clock.Advance(500ms);
  t.join();
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_DOUBLE_EQ(*r, 80.0 / 400.0);  // process +80 of the host's +400
  // No run of top shows that the duration really selected the counter method.
  EXPECT_TRUE(m.runs.empty());

  EXPECT_EQ(hw.GetCpuUsageWithProc(0s).status().text(), "interval is empty");
  FakeMachine bad;
  // Three fields follow the name where 15 are needed. The call fails before it sleeps, so no
  // thread has to advance the clock.
  bad.Set("/proc/4242/stat", "4242 (x) S 1 2\n");
  EXPECT_FALSE(HardWareCollector(bad.Sources(&clock)).GetCpuUsageWithProc(1s).ok());
}

TEST(RunProgramTest, OutputExitStatusAndBounds) {
  // The output shows that line feeds are kept, that nothing is added at the end, and that the
  // child sees LC_ALL as C.
  auto out = RunProgram("sh", {"-c", "printf 'a\\nb'; printf \" $LC_ALL\""}, 10s);
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(*out, "a\nb C");

  EXPECT_EQ(RunProgram("sh", {"-c", "exit 3"}, 10s).status().text(), "exit status 3");
  EXPECT_EQ(RunProgram("no-such-program-for-vcpu", {}, 10s).status().text(),
            "exec: \"no-such-program-for-vcpu\": executable file not found in $PATH");

  // 3000000 bytes exceed the cap of 1048576. Success shows that the rest was drained, since
  // otherwise head would block until the time-out.
  auto big = RunProgram("head", {"-c", "3000000", "/dev/zero"}, 10s);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 1u << 20);

  // A program that keeps running, with or without its output open, is killed at the bound.
  for (const char* script : {"exec sleep 30", "exec >&-; exec sleep 30"}) {
    SCOPED_TRACE(script);
    // The first script holds its output open and is stopped in the read loop; the second closes it
    // and is stopped while waiting for the exit. exec replaces the shell, so the kill reaches
    // sleep itself.
    auto slow = RunProgram("sh", {"-c", script}, 300ms);
    EXPECT_EQ(slow.status().text(), "sh did not finish within 300ms");
  }
}

// The real machine: whatever it is, the collector answers without failing.
TEST(HardwareCollectorTest, RealMachine) {
  // Built without sources, so every member takes the real one.
  HardWareCollector hw;
  ASSERT_TRUE(hw.Init().ok());
  auto cpus = hw.GetCpus();
  ASSERT_TRUE(cpus.ok()) << cpus.status().ToString();
  EXPECT_GT(*cpus, 0);
  EXPECT_TRUE(hw.GetModel().ok());
  // Hosts without the control-group mount or top at this path skip the check, as the call could
  // only fail there.
  if (access("/sys/fs/cgroup", F_OK) == 0) {
    auto limit = hw.GetCpuLimit();
    EXPECT_TRUE(limit.ok()) << limit.status().ToString();
  }
  if (access("/usr/bin/top", X_OK) == 0) {
    auto usage = hw.GetCpuUsage();
    ASSERT_TRUE(usage.ok()) << usage.status().ToString();
    // Only the lower bound is checked: the figure may exceed 100 on several processors and is 0
    // when top lists no process.
    EXPECT_GE(*usage, 0);
  }
}

}  // namespace
}  // namespace brask::server
