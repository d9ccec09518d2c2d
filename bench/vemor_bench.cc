// vemor_bench: vemor against a bare gRPC server over the same method, in one run.
//
// Both servers run as separate processes pinned to the same core (core 0, or --server-core);
// this load client runs on the other cores it may use (taskset narrows them). Latency is
// measured call by call from one client thread; QPS per server core is completed calls divided
// by the server's CPU seconds (user + system, from /proc/<pid>/stat) over a run of several
// client threads, with the server's context switches per call. Every run is bounded by its call
// count and speaks only to 127.0.0.1.
//
//   vemor_bench [--calls N] [--threads T] [--server-core C]
//               [--trace [--oneshot] | --catch | --churn [--sessions N] | --floor | --oneshot |
//                --openclose | --goodput | --rejected | --oneshot --openclose --floor]
// --oneshot, --openclose, --goodput and --rejected run only the one-shot "AIIn" rows, the session
// open + close row, the goodput row or the rejected-call rows (for profiling one path); with
// --trace, --oneshot leaves out the "ping" rows.
// --floor runs no vemor: "ping" against the bare server answering on a pool task ("hop"), and on
// a pool task that waits for a second task ("hop2"), each against the plain bare server. With
// --oneshot or --openclose it runs their rows, then the floor rows, and states them against the
// floor: "open+close against two hop calls" (open+close p50 over twice the "hop" p50) and
// "one-shot QPS/core against hop2" (one-shot QPS per core over that of "hop2"), both measured
// again side by side in ten alternating slices (the rows' own ratios are printed beside them).
// BENCH_VEMOR_BIN runs another vemor program than the one built beside the benchmark (to
// compare two builds in alternating runs).
// BENCH_OC_UNITS and BENCH_OC_SETTLE_MS set the open+close row's units (320) and its pause after
// every 32 (1500 ms), for profiling.
// --trace compares vemor whose spans go to a stand-in Flume agent answering OK (first column)
// against vemor with tracing off (second column) for "ping" and one-shot "AIIn" only, then
// vemor whose agent never answers (its consumers stall) against the live one for one-shot "AIIn".
// Its two columns are measured in one pass, in alternating blocks of calls and slices of the
// throughput run, so that both see the same load of a shared machine.
// --churn runs the session churn instead: a pool of 64, 128 clients, sessions of 1 to 5 frames
// of which a quarter are abandoned (left to expire, ttl 1000 ms, scan every 200 ms), against the
// same run with every session released by "AIExcp". It prints completed sessions per second and
// the time from the end of each run until the pool is whole again (64 opens admitted, the 65th
// refused with 10110).
// --catch compares vemor with "catchOn = true" (first column) against vemor with "catchOn = false"
// (second column) for the streaming session frame only.
// Scenarios: "ping"; one-shot "AIIn" (sample engine, ctrl=hello); session open and close
// ("AIIn" SeqNo 1 + "AIExcp"); a streaming session frame ("AIIn" + "AIOut"); a rejected call
// (10110, every session taken); goodput, the one-shot calls per second that succeed with fc.max
// clients and with three times as many competing for the sessions (six alternating slices of
// half a second per column). For each it prints vemor's and the bare server's p50/p99 in
// microseconds and the ratios vemor/bare; the bare server answers the same requests at once
// (for two-call scenarios it gets the same two calls). A frame is
// "AIIn" then "AIOut" until its result; when the result is ready for the "AIIn" itself the frame
// takes one call.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/eventually.h"
#include "brask/utils/rpc.h"
#include "test/support/child_process.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "vemor/protocol/v2.h"

namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using Clock = std::chrono::steady_clock;

using test::ReadFile;

// The core the servers run on (--server-core; 0 by default); the client takes the others.
int g_server_core = 0;

void Pin(pid_t pid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  sched_setaffinity(pid, sizeof(set), &set);
}

// A child process started pinned to `core`; stopped (SIGTERM, then SIGKILL after 6 s) at
// destruction.
class Child {
 public:
  Child(std::vector<std::string> argv_s, const std::string& dir, std::vector<std::string> env,
        int core) {
    test::ChildProcess::Options o;
    o.argv = std::move(argv_s);
    o.env = std::move(env);
    o.cwd = dir;
    o.stdout_path = dir + "/out.txt";
    o.stderr_path = dir + "/err.txt";
    // The child inherits the affinity of the spawning thread: pin, spawn, restore.
    cpu_set_t saved;
    sched_getaffinity(0, sizeof(saved), &saved);
    Pin(0, {core});
    proc_ = std::make_unique<test::ChildProcess>(o);
    sched_setaffinity(0, sizeof(saved), &saved);
    pid_ = proc_->started() ? proc_->pid() : -1;
  }
  ~Child() { proc_->Stop(std::chrono::seconds(6)); }
  pid_t pid() const { return pid_; }

  // User plus system CPU seconds of the process so far.
  double CpuSeconds() const {
    std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Context switches, voluntary and not, of the process's live threads so far.
  unsigned long long Switches() const {
    unsigned long long total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::istringstream in(ReadFile(task.path().string() + "/status"));
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          total += std::stoull(line.substr(line.find(':') + 1));
        }
      }
    }
    return total;
  }

 private:
  std::unique_ptr<test::ChildProcess> proc_;
  pid_t pid_ = -1;
};

// A server under test: its process and a channel per client thread.
struct Target {
  std::string name;
  std::unique_ptr<Child> proc;
  std::string addr;

  std::unique_ptr<brask::utils::BraskCallClient> Stub(int index) const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per client thread
    args.SetInt("bench.channel", index);
    return brask::utils::NewBraskCallClient(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
  }
};

// The servers' working folders, removed when the benchmark exits.
std::vector<std::string>& TempDirs() {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vemor_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return tmpl;
  if (TempDirs().empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const std::string& d : TempDirs()) std::filesystem::remove_all(d, ec);
    });
  }
  TempDirs().push_back(tmpl);
  return tmpl;
}

// agent_port: 0 for tracing off, else the Flume agent that the spans go to.
std::string VemorConfig(int max, int agent_port = 0, int ttl_ms = 15000, int roll_ms = 5000,
                        bool catch_on = false) {
  const std::string trace =
      agent_port == 0 ? "able = 0\n"
                      : "able = 1\nhost = \"127.0.0.1\"\nport = " + std::to_string(agent_port) +
                            "\nspill = \"spill\"\n";
  return "[log]\nlevel = \"warn\"\nfile = \"vemor.log\"\nasync = 0\n"
         "[aiservice]\nhost = \"127.0.0.1\"\nport = 0\n"
         "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = " +
         std::to_string(max) + "\nttl = " + std::to_string(ttl_ms) +
         "\nroll = " + std::to_string(roll_ms) + "\n[trace]\n" + trace +
         "[mulvo]\nable = 0\n"
         "[vemor]\ncatchOn = " +
         (catch_on ? "true" : "false") +
         "\nwrapperTrace = false\n"
         "[auth]\nsprellCtrl = false\nmeterCtrl = false\n[resource]\nable = false\n";
}

// ---- requests ----

ReqData Request(const std::string& op, const std::string& handle, const std::string& seq,
                const std::string& bytes) {
  ReqData r;
  r.Op = op;
  r.S.emplace();
  r.S->H = handle;
  if (!seq.empty()) r.Param["SeqNo"] = seq;
  r.Param["version"] = "v2";
  if (!bytes.empty()) {
    auto d = std::make_shared<brask::utils::DataMeta>();
    d->Data = bytes;
    r.Data.push_back(d);
  }
  return r;
}

std::string Input(vemor::protocol::LoaderInput::SessState state, const std::string& status,
                  int32_t sync_id) {
  vemor::protocol::LoaderInput in;
  in.serviceId = "bench";
  in.state = state;
  in.sync_id = sync_id;
  in.params["ctrl"] = "hello";
  vemor::protocol::Payload p;
  p.meta.emplace();
  p.meta->name = "text";
  p.meta->dataType = vemor::protocol::MetaDesc::TEXT;
  p.meta->attribute["status"] = status;
  p.meta->attribute["encoding"] = "utf8";
  p.data = "frame";
  in.pl.push_back(p);
  vemor::protocol::MetaDesc want;
  want.name = "result";
  want.dataType = vemor::protocol::MetaDesc::TEXT;
  want.attribute["encoding"] = "utf8";
  in.expect.push_back(want);
  return in.Encode();
}

// The engine message of a response: (code, number of result items, status).
struct Answer {
  int code = -1;
  std::size_t items = 0;
  int status = -1;
};
Answer Decode(const ResData& res) {
  Answer a;
  if (res.Data.empty() || !res.Data[0]) return a;
  vemor::protocol::LoaderOutput out;
  if (!out.Decode(res.Data[0]->Data).ok()) return a;
  a.code = out.code;
  a.items = out.pl.size();
  a.status = out.status;
  return a;
}

bool Do(brask::utils::BraskCallClient& stub, const ReqData& req, ResData* res) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  res->Reset();
  return stub.Call(&ctx, req, res).ok();
}

// One unit of work of a scenario: returns false on a failure. `i` numbers the units of one
// thread, `t` the thread.
using Unit = std::function<bool(brask::utils::BraskCallClient& stub, int t, int i)>;

struct Latency {
  double p50 = 0, p99 = 0;
  int failures = 0;
};

// `between(i)`, when given, runs before unit i outside the timing.
Latency MeasureLatency(const Target& target, const Unit& unit, int n,
                       const std::function<void(int)>& between = {}) {
  auto stub = target.Stub(0);
  std::vector<double> us;
  us.reserve(n);
  Latency l;
  for (int i = 0; i < n / 10; ++i) {  // warm-up
    if (between) between(i);
    (void)unit(*stub, 0, -1 - i);
  }
  for (int i = 0; i < n; ++i) {
    if (between) between(i);
    auto t0 = Clock::now();
    bool ok = unit(*stub, 0, i);
    auto t1 = Clock::now();
    if (!ok) ++l.failures;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    l.p50 = us[us.size() / 2];
    l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  return l;
}

struct Throughput {
  double qps_per_core = 0;
  double qps = 0;
  double switches_per_call = 0;  // the server's context switches
  int failures = 0;
};

Throughput MeasureThroughput(const Target& target, const Unit& unit, int calls_per_unit,
                             int threads, int units_per_thread) {
  std::vector<std::unique_ptr<brask::utils::BraskCallClient>> stubs;
  for (int t = 0; t < threads; ++t) stubs.push_back(target.Stub(t + 1));
  std::atomic<int> failures{0};
  double cpu0 = target.proc->CpuSeconds();
  const unsigned long long sw0 = target.proc->Switches();
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < units_per_thread; ++i) {
        if (!unit(*stubs[t], t + 1, i)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = target.proc->CpuSeconds() - cpu0;
  const unsigned long long sw = target.proc->Switches() - sw0;
  Throughput r;
  double calls = static_cast<double>(threads) * units_per_thread * calls_per_unit;
  r.qps = calls / secs;
  r.qps_per_core = cpu > 0 ? calls / cpu : 0;
  r.switches_per_call = static_cast<double>(sw) / calls;
  r.failures = failures.load();
  return r;
}

// --trace: both targets in one pass, in blocks of calls that alternate between them, so that
// both see the same load of a shared machine (it drifts within seconds). The first calls of a
// block are not counted: they find caches cold from the other process's block.
std::pair<Latency, Latency> MeasureLatencyPair(const Target& a, const Target& b, const Unit& unit,
                                               int n) {
  constexpr int kBlock = 100, kWarm = 10;
  auto sa = a.Stub(0);
  auto sb = b.Stub(0);
  std::vector<double> us[2];
  Latency l[2];
  for (int done = 0, block = 0; done < n; done += kBlock, ++block) {
    for (int k = 0; k < 2; ++k) {
      const int which = (block + k) % 2;  // a first in even blocks, b first in odd ones
      auto& stub = which == 0 ? *sa : *sb;
      for (int i = 0; i < kWarm; ++i) (void)unit(stub, 0, -1 - done - i);
      for (int i = done; i < std::min(n, done + kBlock); ++i) {
        auto t0 = Clock::now();
        bool ok = unit(stub, 0, i);
        auto t1 = Clock::now();
        if (!ok) ++l[which].failures;
        us[which].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    std::sort(us[k].begin(), us[k].end());
    if (!us[k].empty()) {
      l[k].p50 = us[k][us[k].size() / 2];
      l[k].p99 = us[k][std::min(us[k].size() - 1, us[k].size() * 99 / 100)];
    }
  }
  return {l[0], l[1]};
}

// --trace: the throughput runs of both targets in `rounds` alternating slices, summed.
std::pair<Throughput, Throughput> MeasureThroughputPair(const Target& a, const Target& b,
                                                        const Unit& unit, int threads,
                                                        int units_per_thread, int rounds = 10) {
  double calls[2] = {0, 0}, cpu[2] = {0, 0}, secs[2] = {0, 0}, switches[2] = {0, 0};
  int failures[2] = {0, 0};
  const int per_round = std::max(1, units_per_thread / rounds);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int which = (r + k) % 2;
      const Target& t = which == 0 ? a : b;
      const double cpu0 = t.proc->CpuSeconds();
      Throughput one = MeasureThroughput(t, unit, 1, threads, per_round);
      const double c = static_cast<double>(threads) * per_round;
      calls[which] += c;
      secs[which] += c / one.qps;
      cpu[which] += t.proc->CpuSeconds() - cpu0;
      switches[which] += one.switches_per_call * c;
      failures[which] += one.failures;
    }
  }
  Throughput out[2];
  for (int k = 0; k < 2; ++k) {
    out[k].qps = secs[k] > 0 ? calls[k] / secs[k] : 0;
    out[k].qps_per_core = cpu[k] > 0 ? calls[k] / cpu[k] : 0;
    out[k].switches_per_call = calls[k] > 0 ? switches[k] / calls[k] : 0;
    out[k].failures = failures[k];
  }
  return {out[0], out[1]};
}

// Goodput with `low` and with `high` clients: `rounds` rounds of one slice of each, `slice_secs`
// long, in alternating order, so that a slow stretch of a shared machine reaches both columns
// alike instead of deciding the row. Both use the same channels (the first `low` of them serve
// the first column), which a short untimed slice with every client connects first. Returns the
// calls per second that succeeded in each column, summed over its slices.
std::pair<double, double> GoodputPair(const Target& target, const Unit& unit, int low, int high,
                                      int rounds, double slice_secs) {
  std::vector<std::unique_ptr<brask::utils::BraskCallClient>> stubs;
  for (int t = 0; t < high; ++t) stubs.push_back(target.Stub(1000 + t));
  int slices = 0;  // numbers the units of each slice apart, so that no session handle recurs
  auto slice = [&](int clients, double secs) {
    const int first = 1000000 * slices++;
    std::atomic<long> ok{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    Clock::time_point t0, end;
    for (int t = 0; t < clients; ++t) {
      workers.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = first; Clock::now() < end; ++i)
          if (unit(*stubs[t], 1000 + t, i)) ++ok;
      });
    }
    while (ready.load() < clients) std::this_thread::yield();
    t0 = Clock::now();
    end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    go = true;
    for (auto& w : workers) w.join();
    return std::make_pair(static_cast<double>(ok.load()),
                          std::chrono::duration<double>(Clock::now() - t0).count());
  };
  (void)slice(high, 0.3);  // connects every channel
  double ok[2] = {0, 0}, secs[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int which = (r + k) % 2;  // the first column first in even rounds
      auto [n, s] = slice(which == 0 ? low : high, slice_secs);
      ok[which] += n;
      secs[which] += s;
    }
  }
  return {secs[0] > 0 ? ok[0] / secs[0] : 0, secs[1] > 0 ? ok[1] / secs[1] : 0};
}

// Column names: vemor against the bare server, or (--trace) traced against untraced vemor.
// Column names: vemor against the bare server, (--trace) traced against untraced vemor, or
// (--catch) vemor with the crash catcher on against off.
const char* g_first = "vemor";
const char* g_second = "bare";

void PrintRow(const std::string& name, const Latency& v, const Latency& b) {
  std::printf(
      "%-22s %s p50 %8.1f us  p99 %8.1f us | %s p50 %8.1f us  p99 %8.1f us | "
      "ratio p50 %.2fx  p99 %.2fx%s\n",
      name.c_str(), g_first, v.p50, v.p99, g_second, b.p50, b.p99, b.p50 > 0 ? v.p50 / b.p50 : 0,
      b.p99 > 0 ? v.p99 / b.p99 : 0,
      v.failures + b.failures
          ? ("  failed: " + std::to_string(v.failures) + "/" + std::to_string(b.failures)).c_str()
          : "");
  std::fflush(stdout);
}

void PrintQps(const std::string& name, const Throughput& v, const Throughput& b) {
  std::printf(
      "%-22s %s %9.0f calls/cpu-s (%7.0f qps, %4.1f cs/call) | %s %9.0f calls/cpu-s "
      "(%7.0f qps, %4.1f cs/call) | ratio %.2fx%s\n",
      name.c_str(), g_first, v.qps_per_core, v.qps, v.switches_per_call, g_second, b.qps_per_core,
      b.qps, b.switches_per_call, b.qps_per_core > 0 ? v.qps_per_core / b.qps_per_core : 0,
      v.failures + b.failures
          ? ("  failed: " + std::to_string(v.failures) + "/" + std::to_string(b.failures)).c_str()
          : "");
  std::fflush(stdout);
}

// One "ping" call; it fails unless it is answered with code 0.
bool Ping(brask::utils::BraskCallClient& s, int, int) {
  ResData r;
  return Do(s, Request("ping", "", "", ""), &r) && r.Code == 0;
}

}  // namespace

// Starts the bare server on the server core, in `mode` ("", "hop" or "hop2"), and waits for its
// port.
bool StartBare(Target& bare, const std::string& mode) {
  std::string dir = MakeTempDir();
  std::vector<std::string> args{BENCH_BARE_SERVER, dir + "/port"};
  if (!mode.empty()) args.push_back(mode);
  bare.proc = std::make_unique<Child>(args, dir, std::vector<std::string>{}, g_server_core);
  if (!base::Eventually([&] { return !ReadFile(dir + "/port").empty(); },
                        std::chrono::seconds(20))) {
    std::fprintf(stderr, "bare server did not start\n");
    return false;
  }
  bare.addr = "127.0.0.1:" + std::to_string(std::atoi(ReadFile(dir + "/port").c_str()));
  return true;
}

// Starts vemor with the sample engine on the server core and waits for it to serve.
bool StartVemor(Target& vemor, int max_sessions, int agent_port, int ttl_ms = 15000,
                int roll_ms = 5000, bool catch_on = false) {
  std::string vdir = MakeTempDir();
  std::ofstream(vdir + "/vemor.toml")
      << VemorConfig(max_sessions, agent_port, ttl_ms, roll_ms, catch_on);
  vemor.proc = std::make_unique<Child>(
      std::vector<std::string>{getenv("BENCH_VEMOR_BIN") ? getenv("BENCH_VEMOR_BIN") : BENCH_VEMOR,
                               "-m", "0", "-c", "vemor.toml", "-p", "b", "-g", "b", "-s",
                               "aiservice", "-u", "http://127.0.0.1:1"},
      vdir, std::vector<std::string>{std::string("LD_LIBRARY_PATH=") + BENCH_WRAPPER_DIR},
      g_server_core);
  if (!base::Eventually(
          [&] {
            return ReadFile(vdir + "/err.txt").find("blocking for grpcserver.Serve") !=
                   std::string::npos;
          },
          std::chrono::seconds(30))) {
    std::fprintf(stderr, "vemor did not start:\n%s%s\n", ReadFile(vdir + "/out.txt").c_str(),
                 ReadFile(vdir + "/err.txt").c_str());
    return false;
  }
  std::string e = ReadFile(vdir + "/err.txt");
  std::size_t at = e.find("host2ip->ip:") + 12;
  std::size_t comma = e.find(",port:", at);
  std::size_t nl = e.find('\n', comma);
  vemor.addr = e.substr(at, comma - at) + ":" + e.substr(comma + 6, nl - comma - 6);
  return true;
}

// ---- session churn ----

struct ChurnResult {
  int completed = 0;        // sessions that got a result for every frame
  int refused = 0;          // opens refused with 10110 (retried)
  int failed = 0;           // calls that failed otherwise
  double secs = 0;          // length of the run
  double whole_after = -1;  // seconds from the end of the run until the pool was whole
};

// One churn run against a fresh vemor: `clients` threads open sessions of 1 to 5 frames until
// `sessions` have completed; with `abandon`, every fourth session is left without "AIExcp".
ChurnResult RunChurn(int pool, int clients, int sessions, bool abandon, int ttl_ms, int roll_ms,
                     const std::vector<int>& client_cores) {
  ChurnResult res;
  Target vemor{"vemor", nullptr, ""};
  if (!StartVemor(vemor, pool, 0, ttl_ms, roll_ms)) return res;
  Pin(0, client_cores);
  using Stub = brask::utils::BraskCallClient;
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int t = 0; t < clients; ++t) stubs.push_back(vemor.Stub(t + 1));
  std::atomic<int> next{0}, completed{0}, refused{0}, failed{0};
  auto frame = [](int seq, bool last) {
    return Input(vemor::protocol::LoaderInput::STREAM, last ? "2" : "1", seq);
  };
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < clients; ++t) {
    workers.emplace_back([&, t] {
      Stub& s = *stubs[t];
      for (int n = next++; n < sessions; n = next++) {
        const std::string h = "churn-" + std::to_string(n);
        const int frames = 1 + n % 5;
        ResData r;
        // Open: refused while the pool is full; tried again after a short pause (bounded).
        bool open = false;
        for (int k = 0; k < 2000 && !open; ++k) {
          if (!Do(s, Request("AIIn", h, "1", Input(vemor::protocol::LoaderInput::STREAM, "0", 0)),
                  &r)) {
            break;
          }
          if (Decode(r).code == 0) {
            open = true;
          } else if (r.Code == 10110) {
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          } else {
            break;
          }
        }
        if (!open) {
          ++failed;
          continue;
        }
        int seq = 2;
        bool ok = true;
        for (int f = 1; f < frames && ok; ++f) {
          ok = Do(s, Request("AIIn", h, std::to_string(seq++), frame(f, f + 1 == frames)), &r) &&
               Decode(r).code == 0;
        }
        // The results: read until the last one (or a bounded number of reads).
        for (int k = 0; ok && k < 50; ++k) {
          ReqData out = Request("AIOut", h, std::to_string(seq++), "");
          out.Param["waitTime"] = "100";
          if (!Do(s, out, &r)) ok = false;
          Answer a = Decode(r);
          if (a.code != 0) ok = false;
          if (a.status == 2 || a.status == 3 || frames == 1) break;
        }
        if (ok) {
          ++completed;
        } else {
          ++failed;
        }
        if (abandon && n % 4 == 3) continue;  // left to expire
        (void)Do(s, Request("AIExcp", h, std::to_string(seq++), ""), &r);
      }
    });
  }
  for (auto& w : workers) w.join();
  auto t1 = Clock::now();
  res.secs = std::chrono::duration<double>(t1 - t0).count();
  res.completed = completed.load();
  res.refused = refused.load();
  res.failed = failed.load();
  // Pool whole: `pool` opens admitted and one more refused; otherwise the probes go again.
  auto& probe = *stubs[0];
  for (int round = 0; round < 3000; ++round) {
    int admitted = 0;
    ResData r;
    for (int k = 0; k < pool; ++k) {
      const std::string h = "probe-" + std::to_string(round) + "-" + std::to_string(k);
      if (Do(probe, Request("AIIn", h, "1", Input(vemor::protocol::LoaderInput::STREAM, "0", 0)),
             &r) &&
          Decode(r).code == 0) {
        ++admitted;
      }
    }
    bool extra_refused = Do(probe,
                            Request("AIIn", "probe-extra-" + std::to_string(round), "1",
                                    Input(vemor::protocol::LoaderInput::STREAM, "0", 0)),
                            &r) &&
                         r.Code == 10110;
    if (admitted == pool && extra_refused) {
      res.whole_after = std::chrono::duration<double>(Clock::now() - t1).count();
      break;
    }
    for (int k = 0; k < pool; ++k) {
      (void)Do(
          probe,
          Request("AIExcp", "probe-" + std::to_string(round) + "-" + std::to_string(k), "2", ""),
          &r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return res;
}

int ChurnMain(int sessions, const std::vector<int>& client_cores) {
  const int pool = 64, clients = 128, ttl = 1000, roll = 200;
  std::printf(
      "session churn: pool %d, %d clients, %d sessions of 1-5 frames, ttl %d ms, scan "
      "every %d ms\n",
      pool, clients, sessions, ttl, roll);
  auto print = [&](const char* name, const ChurnResult& r) {
    std::printf(
        "%-28s %8.1f sessions/s (%d in %.2f s; %d refused opens, %d failed) | pool whole "
        "%.2f s after the run\n",
        name, r.secs > 0 ? r.completed / r.secs : 0, r.completed, r.secs, r.refused, r.failed,
        r.whole_after);
    std::fflush(stdout);
  };
  ChurnResult abandoned = RunChurn(pool, clients, sessions, true, ttl, roll, client_cores);
  print("a quarter abandoned", abandoned);
  ChurnResult released = RunChurn(pool, clients, sessions, false, ttl, roll, client_cores);
  print("every one released (AIExcp)", released);
  const double a = abandoned.secs > 0 ? abandoned.completed / abandoned.secs : 0;
  const double b = released.secs > 0 ? released.completed / released.secs : 0;
  std::printf("ratio abandoned/released %.2fx sessions per second\n", b > 0 ? a / b : 0);
  return 0;
}

// --floor: the bare server against itself with the framework's hand-overs and nothing else:
// "hop" answers every call on a task of a request pool, "hop2" also waits there for a second
// task, as a one-shot call waits for its session worker. A ratio here bounds what vemor can reach
// on this machine with the same hand-overs.
// The floor rows' figures that the ratio lines divide by.
struct FloorFigures {
  Latency hop;      // "ping" of the "hop" server
  Throughput hop2;  // "ping" QPS per core of the "hop2" server
};

// Prints the rows of the "hop" and "hop2" servers against the bare server.
void FloorRows(const Target& bare, const Target& hop, const Target& hop2, int calls, int threads,
               FloorFigures* out) {
  const Unit ping = Ping;
  const char* first = g_first;
  for (const Target* t : {&hop, &hop2}) {
    g_first = t->name.c_str();
    const Latency l = MeasureLatency(*t, ping, calls);
    PrintRow("ping " + t->name, l, MeasureLatency(bare, ping, calls));
    const Throughput q = MeasureThroughput(*t, ping, 1, threads, calls);
    PrintQps("ping " + t->name + " QPS/core", q, MeasureThroughput(bare, ping, 1, threads, calls));
    if (t == &hop) out->hop = l;
    if (t == &hop2) out->hop2 = q;
  }
  g_first = first;
}

// Times n units one after another on one stub; appends their times in microseconds to us.
void TimeUnits(brask::utils::BraskCallClient& stub, const Unit& unit, int first, int n,
               std::vector<double>& us) {
  for (int i = first; i < first + n; ++i) {
    auto t0 = Clock::now();
    (void)unit(stub, 0, i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int FloorMain(const Target& bare, int calls, int threads, const std::vector<int>& client_cores) {
  Pin(0, client_cores);
  std::printf(
      "servers pinned to core %d, client on %zu core(s); %d calls per latency run, %d "
      "threads for QPS\n",
      g_server_core, client_cores.size(), calls, threads);
  Target hop{"hop", nullptr, ""}, hop2{"hop2", nullptr, ""};
  if (!StartBare(hop, "hop") || !StartBare(hop2, "hop2")) return 1;
  FloorFigures f;
  FloorRows(bare, hop, hop2, calls, threads, &f);
  return 0;
}

int main(int argc, char** argv) {
  int calls = 5000;
  int threads = 4;
  int churn_sessions = 4000;
  bool trace_mode = false;
  bool churn_mode = false;
  bool floor_mode = false;
  bool catch_mode = false;
  bool oneshot_only = false;
  bool openclose_only = false;
  bool goodput_only = false;
  bool rejected_only = false;
  // Anything not understood stops the run before it starts (and pins nothing).
  auto usage = [&](const std::string& why) {
    std::fprintf(stderr,
                 "%s\nusage: %s [--calls N] [--threads T] [--server-core C]\n"
                 "       [--trace [--oneshot] | --catch | --churn [--sessions N] | --floor |\n"
                 "        --oneshot | --openclose | --goodput | --rejected |\n"
                 "        --oneshot --openclose --floor]\n",
                 why.c_str(), argv[0]);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trace") {
      trace_mode = true;
    } else if (a == "--oneshot") {
      oneshot_only = true;
    } else if (a == "--openclose") {
      openclose_only = true;
    } else if (a == "--goodput") {
      goodput_only = true;
    } else if (a == "--rejected") {
      rejected_only = true;
    } else if (a == "--churn") {
      churn_mode = true;
    } else if (a == "--floor") {
      floor_mode = true;
    } else if (a == "--catch") {
      catch_mode = !trace_mode;
    } else if (a == "--calls" || a == "--threads" || a == "--sessions" || a == "--server-core") {
      char* end = nullptr;
      const long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v < 0 || v > 1000000000) {
        return usage(a + " needs a whole number");
      }
      ++i;
      const int n = static_cast<int>(v);
      if (a == "--calls") calls = std::max(100, n);
      if (a == "--threads") threads = std::max(1, n);
      if (a == "--sessions") churn_sessions = std::max(100, n);
      if (a == "--server-core") g_server_core = n;
    } else {
      return usage("unknown argument: " + a);
    }
  }
  const int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<int> client_cores;
  g_server_core = std::min(g_server_core, ncpu - 1);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int c = 0; c < ncpu; ++c) {
    if (c != g_server_core && CPU_ISSET(c, &allowed)) client_cores.push_back(c);
  }
  if (client_cores.empty()) client_cores.push_back(g_server_core);
  if (churn_mode) return ChurnMain(churn_sessions, client_cores);
  // Sessions: a streaming session's instance comes back about a second after its release (the
  // worker's input wait), so the open/close runs go in batches that fit the pool.
  const int max_sessions = 64;
  const int oc_batch = 32;
  const int oc_units = 320;

  // The bare server.
  Target bare{"bare", nullptr, ""};
  if (!StartBare(bare, "")) return 1;
  // --floor alone runs no vemor; with --oneshot or --openclose it adds its rows to theirs.
  const bool floor_rows = floor_mode && (oneshot_only || openclose_only);
  if (floor_mode && !floor_rows) return FloorMain(bare, calls, threads, client_cores);

  // vemor with the sample engine.
  // --trace: stand-in Flume agents in this process, one answering OK and one that never answers.
  flume_agent::FlumeAgent live_agent, stalled_agent;
  Target stalled{"vemor-stalled", nullptr, ""};
  if (trace_mode) {
    stalled_agent.SetDefault(flume_agent::Reply::kStall);
    if (!live_agent.Start().ok() || !stalled_agent.Start().ok()) {
      std::fprintf(stderr, "stand-in agents did not start\n");
      return 1;
    }
  }
  Target vemor{"vemor", nullptr, ""};
  if (!StartVemor(vemor, max_sessions, trace_mode ? live_agent.port() : 0, 15000, 5000, catch_mode))
    return 1;
  if (catch_mode) {
    // The second column is vemor with the crash catcher off instead of the bare server.
    bare = Target{"vemor-catch-off", nullptr, ""};
    if (!StartVemor(bare, max_sessions, 0, 15000, 5000, false)) return 1;
    g_first = "catchOn";
    g_second = "catchOff";
  }
  if (trace_mode) {
    // The second column is vemor with tracing off instead of the bare server.
    bare = Target{"vemor-untraced", nullptr, ""};
    if (!StartVemor(bare, max_sessions, 0)) return 1;
    if (!StartVemor(stalled, max_sessions, stalled_agent.port())) return 1;
    g_first = "traced";
    g_second = "untraced";
  }
  Pin(0, client_cores);
  std::printf(
      "servers pinned to core %d, client on %zu core(s); %d calls per latency run, %d "
      "threads for QPS, %d sessions\n",
      g_server_core, client_cores.size(), calls, threads, max_sessions);
  std::fflush(stdout);

  using Stub = brask::utils::BraskCallClient;
  const std::string once = Input(vemor::protocol::LoaderInput::ONCE, "3", 0);
  const std::string begin = Input(vemor::protocol::LoaderInput::STREAM, "0", 0);

  // ping
  const Unit ping = Ping;
  if (trace_mode && !oneshot_only) {
    auto [lt, lu] = MeasureLatencyPair(vemor, bare, ping, calls);
    PrintRow("ping", lt, lu);
    auto [qt, qu] = MeasureThroughputPair(vemor, bare, ping, threads, calls);
    PrintQps("ping QPS/core", qt, qu);
  } else if (!trace_mode && !catch_mode && !oneshot_only && !rejected_only && !floor_rows) {
    PrintRow("ping", MeasureLatency(vemor, ping, calls), MeasureLatency(bare, ping, calls));
    PrintQps("ping QPS/core", MeasureThroughput(vemor, ping, 1, threads, calls),
             MeasureThroughput(bare, ping, 1, threads, calls));
  }

  // one-shot AIIn
  auto one_shot = [&](bool is_vemor) -> Unit {
    return [&, is_vemor](Stub& s, int t, int i) {
      ResData r;
      std::string h = "once-" + std::to_string(t) + "-" + std::to_string(i);
      if (!Do(s, Request("AIIn", h, "1", once), &r)) return false;
      if (!is_vemor) return true;
      Answer a = Decode(r);
      return a.code == 0 && a.items == 1;
    };
  };
  bool engine_answers = false;
  {
    auto stub = vemor.Stub(0);
    engine_answers = one_shot(true)(*stub, 0, -100000);
  }
  if (trace_mode) {
    if (!engine_answers) {
      std::printf("one-shot AIIn: no engine result\n");
      return 1;
    }
    auto [lt, lu] = MeasureLatencyPair(vemor, bare, one_shot(true), calls / 2);
    PrintRow("one-shot AIIn", lt, lu);
    auto [qt, qu] = MeasureThroughputPair(vemor, bare, one_shot(true), threads, calls / 2);
    PrintQps("one-shot QPS/core", qt, qu);
    g_first = "stalled";
    g_second = "live";
    auto [ls, ll] = MeasureLatencyPair(stalled, vemor, one_shot(true), calls / 2);
    PrintRow("one-shot AIIn", ls, ll);
    std::printf("span events at the live agent: %zu; calls held by the stalled agent: %zu\n",
                live_agent.Events().size(), stalled_agent.Calls().size());
    return 0;
  }
  // One-shot "AIIn" against the bare server: latency, then QPS per core.
  Throughput one_shot_qps;  // of the last one-shot rows
  auto one_shot_rows = [&] {
    PrintRow("one-shot AIIn", MeasureLatency(vemor, one_shot(true), calls / 2),
             MeasureLatency(bare, one_shot(false), calls / 2));
    one_shot_qps = MeasureThroughput(vemor, one_shot(true), 1, threads, calls / 2);
    PrintQps("one-shot QPS/core", one_shot_qps,
             MeasureThroughput(bare, one_shot(false), 1, threads, calls / 2));
  };
  // session open and close
  Latency open_close_lat;  // of the last open+close row
  auto open_close = [&](bool is_vemor) -> Unit {
    return [&, is_vemor](Stub& s, int t, int i) {
      ResData r;
      std::string h = "oc-" + std::to_string(t) + "-" + std::to_string(i);
      if (!Do(s, Request("AIIn", h, "1", begin), &r)) return false;
      bool ok = !is_vemor || Decode(r).code == 0;
      if (!ok && getenv("BENCH_DEBUG")) {
        std::fprintf(stderr, "open code %d %s\n", Decode(r).code, r.ErrorInfo.c_str());
      }
      if (!Do(s, Request("AIExcp", h, "2", ""), &r)) return false;
      return ok;
    };
  };
  auto open_close_row = [&] {
    // BENCH_OC_UNITS and BENCH_OC_SETTLE_MS (for profiling) change the number of measured units
    // and the pause after each batch.
    const int units =
        getenv("BENCH_OC_UNITS") ? std::max(10, std::atoi(getenv("BENCH_OC_UNITS"))) : oc_units;
    const int settle_ms =
        getenv("BENCH_OC_SETTLE_MS") ? std::atoi(getenv("BENCH_OC_SETTLE_MS")) : 1500;
    auto settle = [&](int i) {
      if (i > 0 && i % oc_batch == 0 && settle_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
      }
    };
    open_close_lat = MeasureLatency(vemor, open_close(true), units, settle);
    PrintRow("session open+close", open_close_lat,
             MeasureLatency(bare, open_close(false), oc_units));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  // goodput: one-shot calls that succeed with fc.max clients, and with three times as many
  // Six rounds of half a second per column, in alternating order (3 s of each, as one slice of
  // each used to be).
  auto goodput_row = [&] {
    const auto [at_max, at_3x] =
        GoodputPair(vemor, one_shot(true), max_sessions, 3 * max_sessions, 6, 0.5);
    std::printf("%-22s %d clients %8.0f ok/s | %d clients %8.0f ok/s | ratio %.2fx\n",
                "goodput 3x overload", max_sessions, at_max, 3 * max_sessions, at_3x,
                at_max > 0 ? at_3x / at_max : 0);
    std::fflush(stdout);
  };
  if (goodput_only && engine_answers) {
    goodput_row();
    return 0;
  }
  if ((oneshot_only || openclose_only) && engine_answers) {
    if (oneshot_only) one_shot_rows();
    if (openclose_only) open_close_row();
    if (!floor_rows) return 0;
    Target hop{"hop", nullptr, ""}, hop2{"hop2", nullptr, ""};
    if (!StartBare(hop, "hop") || !StartBare(hop2, "hop2")) return 1;
    FloorFigures f;
    FloorRows(bare, hop, hop2, calls, threads, &f);
    // The hand-over floor: open + close makes two "hop" calls, a one-shot call the "hop2" ones.
    // The rows above ran one after another, so a shared machine's load may differ between them;
    // the ratios are measured again side by side, in alternating slices, and both are printed.
    const int rounds = 10;
    if (openclose_only) {
      auto vs = vemor.Stub(0);
      auto hs = hop.Stub(0);
      std::vector<double> oc_us, hop_us;
      // Each slice starts with a few untimed units (both servers sat idle in the pause), and the
      // order alternates, so that neither side always runs right after the other.
      std::vector<double> untimed;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          if ((r + k) % 2 == 0) {
            TimeUnits(*vs, open_close(true), 200000 + r * 4, 4, untimed);
            TimeUnits(*vs, open_close(true), 100000 + r * oc_batch, oc_batch, oc_us);
          } else {
            TimeUnits(*hs, Ping, 0, 8, untimed);
            TimeUnits(*hs, Ping, 0, 2 * oc_batch, hop_us);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // as in the row
      }
      const double oc = Median(oc_us), hp = Median(hop_us);
      std::printf(
          "%-22s rows: open+close p50 %.1f us, hop p50 %.1f us (%.2f\u00d7); side by "
          "side: %.1f us, %.1f us\n",
          "", open_close_lat.p50, f.hop.p50,
          f.hop.p50 > 0 ? open_close_lat.p50 / (2 * f.hop.p50) : 0, oc, hp);
      std::printf("open+close against two hop calls: %.2f\u00d7\n", hp > 0 ? oc / (2 * hp) : 0);
    }
    if (oneshot_only) {
      double n[2] = {0, 0}, cpu[2] = {0, 0};
      const int per_round = std::max(1, calls / 2 / rounds);
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          const int which = (r + k) % 2;  // vemor first in even rounds, hop2 first in odd ones
          const Throughput t = which == 0
                                   ? MeasureThroughput(vemor, one_shot(true), 1, threads, per_round)
                                   : MeasureThroughput(hop2, Ping, 1, threads, per_round);
          const double c = static_cast<double>(threads) * per_round;
          n[which] += c;
          if (t.qps_per_core > 0) cpu[which] += c / t.qps_per_core;
        }
      }
      const double os = cpu[0] > 0 ? n[0] / cpu[0] : 0, h2 = cpu[1] > 0 ? n[1] / cpu[1] : 0;
      std::printf(
          "%-22s rows: one-shot %.0f, hop2 %.0f calls/cpu-s (%.2f\u00d7); side by side: "
          "%.0f, %.0f calls/cpu-s\n",
          "", one_shot_qps.qps_per_core, f.hop2.qps_per_core,
          f.hop2.qps_per_core > 0 ? one_shot_qps.qps_per_core / f.hop2.qps_per_core : 0, os, h2);
      std::printf("one-shot QPS/core against hop2: %.2f\u00d7\n", h2 > 0 ? os / h2 : 0);
    }
    std::fflush(stdout);
    return 0;
  }
  if (rejected_only) {
    // straight to the rejected calls
  } else if (!engine_answers) {
    std::printf(
        "one-shot AIIn: no engine result (no session worker in this build); skipping the "
        "one-shot and frame scenarios\n");
  } else {
    // a streaming session frame: AIIn (one input) + AIOut (its result)
    auto open_frames = [&](const Target& target) {
      auto stub = target.Stub(0);
      ResData r;
      Do(*stub, Request("AIIn", "frames", "1", begin), &r);
      if (getenv("BENCH_DEBUG")) std::fprintf(stderr, "frames open code %d\n", Decode(r).code);
      // The first result (the session's first frame) is read before the measured frames; it may
      // come with the "AIIn" itself.
      for (int k = 0; k < 100 && Decode(r).items == 0; ++k) {
        ReqData out = Request("AIOut", "frames", "2", "");
        out.Param["waitTime"] = "100";
        Do(*stub, out, &r);
        if (getenv("BENCH_DEBUG")) {
          std::fprintf(stderr, "frames first read code %d items %zu\n", Decode(r).code,
                       Decode(r).items);
        }
      }
    };
    open_frames(vemor);
    int seq = 3;
    int32_t sync = 1;
    if (getenv("BENCH_SETUP_GAP_MS")) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(getenv("BENCH_SETUP_GAP_MS"))));
    }
    if (getenv("BENCH_DEBUG")) {
      vemor::protocol::LoaderInput dbg;
      (void)dbg.Decode(Input(vemor::protocol::LoaderInput::STREAM, "1", 1));
      std::fprintf(stderr, "frame input: %s\n", dbg.String().c_str());
    }
    int stalled = 0;  // frames whose result never came; the scenario stops after 10
    Unit frame_v = [&](Stub& s, int, int) {
      if (stalled >= 10) return false;
      ResData r;
      if (!Do(s,
              Request("AIIn", "frames", std::to_string(seq++),
                      Input(vemor::protocol::LoaderInput::STREAM, "1", sync++)),
              &r)) {
        return false;
      }
      if (Decode(r).code != 0) {
        if (getenv("BENCH_DEBUG")) std::fprintf(stderr, "frame AIIn code %d\n", Decode(r).code);
        return false;
      }
      if (Decode(r).items > 0) return true;  // the result was ready for the "AIIn" itself
      for (int k = 0; k < 10; ++k) {         // the result arrives within a few reads; 1 s at most
        ReqData out = Request("AIOut", "frames", std::to_string(seq++), "");
        out.Param["waitTime"] = "100";
        if (!Do(s, out, &r)) return false;
        Answer a = Decode(r);
        if (a.code != 0) {
          if (getenv("BENCH_DEBUG")) std::fprintf(stderr, "frame AIOut code %d\n", a.code);
          return false;
        }
        if (a.items > 0) return true;
        if (k == 5 && getenv("BENCH_DEBUG"))
          std::fprintf(stderr, "frame %d: no result yet\n", sync - 1);
      }
      ++stalled;
      return false;
    };
    Unit frame_b = [&](Stub& s, int, int) {
      ResData r;
      bool ok =
          Do(s, Request("AIIn", "frames", "3", Input(vemor::protocol::LoaderInput::STREAM, "1", 1)),
             &r);
      return Do(s, Request("AIOut", "frames", "4", ""), &r) && ok;
    };
    std::function<void(int)> frame_gap;
    if (getenv("BENCH_FRAME_GAP_MS")) {
      int ms = std::atoi(getenv("BENCH_FRAME_GAP_MS"));
      frame_gap = [ms](int) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    }
    const int frames = std::min(calls / 2, 500);
    Latency fv = MeasureLatency(vemor, frame_v, frames, frame_gap);
    if (catch_mode) {
      // The same frames against vemor with the catcher off: a fresh session numbered from the
      // start.
      const int stalled_on = stalled;
      seq = 3;
      sync = 1;
      stalled = 0;
      open_frames(bare);
      Latency off = MeasureLatency(bare, frame_v, frames, frame_gap);
      PrintRow("session frame", fv, off);
      if (stalled_on >= 10 || stalled >= 10) {
        std::printf("%-22s stopped: 10 frames got no result within 1 s\n", "");
      }
      return 0;
    }
    Latency fb = MeasureLatency(bare, frame_b, frames);
    PrintRow("session frame", fv, fb);
    if (stalled >= 10) {
      std::printf("%-22s stopped: 10 frames got no result within 1 s\n", "");
    }
    std::printf("%-22s the frame adds %.1f us (p50) over the bare server's two calls\n", "",
                fv.p50 - fb.p50);
    {
      auto stub = vemor.Stub(0);
      ResData r;
      Do(*stub, Request("AIExcp", "frames", std::to_string(seq++), ""), &r);
    }
    one_shot_rows();

    goodput_row();
    open_close_row();
  }

  // a rejected call: every session is taken
  {
    auto stub = vemor.Stub(0);
    ResData r;
    for (int k = 0; k < max_sessions; ++k) {
      Do(*stub, Request("AIIn", "hold-" + std::to_string(k), "1", begin), &r);
    }
  }
  auto rejected = [&](bool is_vemor) -> Unit {
    return [&, is_vemor](Stub& s, int t, int i) {
      ResData r;
      std::string h = "rej-" + std::to_string(t) + "-" + std::to_string(i);
      if (!Do(s, Request("AIIn", h, "1", begin), &r)) return false;
      return !is_vemor || r.Code == 10110;
    };
  };
  PrintRow("rejected (10110)", MeasureLatency(vemor, rejected(true), calls),
           MeasureLatency(bare, rejected(false), calls));
  PrintQps("rejected QPS/core", MeasureThroughput(vemor, rejected(true), 1, threads, calls),
           MeasureThroughput(bare, rejected(false), 1, threads, calls));
  return 0;
}
