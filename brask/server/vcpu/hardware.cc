/*
 * Turns the text of /proc, the control-group files and a run of top into processor records,
 * counts, quotas and usage figures. HardWareCollector fills the empty source members and hands
 * them by reference to cpuCollector, whose RunTop memCollector borrows. Small parsers below reject
 * malformed text, and their errors travel up unchanged as a Status. Init has to run before the
 * model and clock getters, since they read stored records; the other getters go back to their
 * sources on every call.
 */
#include "brask/server/vcpu/hardware.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "brask/utils/std_logger.h"

extern char** environ;

namespace brask::server {
namespace {

using base::Result;
using base::Sprintf;
using base::Status;

constexpr std::size_t kMaxOutput = 1 << 20;  // bytes of a program's output kept
constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr char kQuotaV1[] = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
constexpr char kPeriodV1[] = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";

// An all-blank text has no first non-blank character, so it returns early before the subtraction
// of positions.
std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The lines of a text, without line feeds; a final line feed adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Empty pieces are dropped, so a run of separators counts as one: "a  b" split at a blank gives
// "a" and "b". The last piece sets i to size + 1, which ends the loop.
std::vector<std::string> Fields(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Unlike Fields, this splits at any white space, so a closing line feed never sticks to the last
// field.
std::vector<std::string> WhitespaceFields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

Status SyntaxError(std::string_view text) {
  return Status(Sprintf("parsing %q: invalid syntax", std::string(text)));
}

// The number has to fill the whole text: "5,0" stops at the comma and fails instead of passing as
// 5.
Result<double> ParseFloat(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return SyntaxError(text);
  return v;
}

Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  std::string_view t = text;
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
  // Errors still quote the full text.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v);
  // Tested before the syntax check, which would otherwise report an overflowing number as invalid
  // syntax.
  if (ec == std::errc::result_out_of_range)
    return Status(Sprintf("parsing %q: value out of range", std::string(text)));
  if (t.empty() || ec != std::errc() || p != end) return SyntaxError(text);
  return v;
}

std::string WithoutNewlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

// The first integer of a file after removing every newline.
Result<int64_t> ReadIntFile(const HardwareSources& src, const std::string& path) {
  auto text = src.read_file(path);
  if (!text.ok()) return text.status();
  // ParseInt accepts nothing after the digits, so the line feed that ends "100000\n" has to go
  // first.
  return ParseInt(WithoutNewlines(*text));
}

// A "cpu.max" of the unified hierarchy: "max 100000" (no quota) or "200000 100000".
Result<double> ParseCpuMax(const std::string& text) {
  std::vector<std::string> f = WhitespaceFields(text);
  if (f.empty() || f.size() > 2) return Status(Sprintf("cpu.max: unexpected content %q", text));
  // Used when the text holds a quota alone: "200000" gives 200000 / 100000 = 2 processors.
  int64_t period = 100000;
  if (f.size() == 2) {
    auto p = ParseInt(f[1]);
    if (!p.ok()) return p.status();
    period = *p;
  }
  if (period <= 0) return Status(Sprintf("cpu.max: invalid period %v", period));
  // No quota is a negative result, as in version 1 where a quota of -1 is divided by the period:
  // "max 100000" gives -0.00001. CpuLimitV2 looks at the sign only.
  if (f[0] == "max") return -1.0 / static_cast<double>(period);
  auto q = ParseInt(f[0]);
  if (!q.ok()) return q.status();
  return static_cast<double>(*q) / static_cast<double>(period);
}

// The quota of the unified hierarchy: the tightest "cpu.max" on the way from this process's
// control group up to the root. Absent files (the root has none) mean no limit at that level.
Result<double> CpuLimitV2(const HardwareSources& src, const Status& v1_error) {
  std::string own = "/";
  if (auto self = src.read_file("/proc/self/cgroup"); self.ok()) {
    for (const std::string& line : Lines(*self)) {
      // The unified hierarchy's line has the form "0::/a/b"; dropping three characters leaves
      // "/a/b". Without such a line only the root level is looked at.
      if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
  }
  // The walk below ends at "/", and it gets there by cutting at slashes. A path with no slash
  // would never grow shorter, so a leading one is forced.
  if (own.empty() || own[0] != '/') own = "/" + own;
  bool found = false;
  double best = -1;
  // For "/a/b" the levels are "/a/b", "/a" and "/". The root adds nothing to the mount path, which
  // avoids a double slash.
  for (std::string dir = own;;) {
    std::string path = std::string(kCgroupRoot) + (dir == "/" ? "" : dir) + "/cpu.max";
    if (auto text = src.read_file(path); text.ok()) {
      auto limit = ParseCpuMax(*text);
      // A level that reads but doesn't parse fails the whole query; it is not passed over like an
      // absent file.
      if (!limit.ok()) return limit.status();
      found = true;
      // Negative limits mean no quota and are skipped. With "max", then 3, then 2 on the way up,
      // best goes from -1 to 3 to 2.
      if (*limit >= 0 && (best < 0 || *limit < best)) best = *limit;
    }
    if (dir == "/") break;
    std::size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (found) return best >= 0 ? best : -1.0;
  // A unified hierarchy whose levels carry no "cpu.max" (the root never does): no quota.
  if (src.read_file(std::string(kCgroupRoot) + "/cgroup.controllers").ok()) return -1.0;
  return v1_error;
}

// Process time (user, system, waited-for children's user and system) from /proc/<pid>/stat.
Result<int64_t> ProcessTime(const HardwareSources& src) {
  const std::string path = Sprintf("/proc/%v/stat", src.pid());
  auto text = src.read_file(path);
  if (!text.ok()) return text.status();
  // The command name sits in parentheses and may hold blanks: count fields after its end.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return Status(path + ": no command field");
  std::vector<std::string> f = WhitespaceFields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (state); fields 14 to 17 are f[11] to f[14].
  if (f.size() < 15) return Status(path + ": missing fields");
  int64_t sum = 0;
  for (std::size_t i = 11; i <= 14; ++i) {
    auto v = ParseInt(f[i]);
    if (!v.ok()) return v.status();
    sum += *v;
  }
  return sum;
}

// Total CPU time of the host: the sum of the summary line of /proc/stat.
Result<int64_t> TotalTime(const HardwareSources& src) {
  auto text = src.read_file("/proc/stat");
  if (!text.ok()) return text.status();
  std::vector<std::string> lines = Lines(*text);
  if (lines.empty()) return Status("/proc/stat: empty");
  std::vector<std::string> f = WhitespaceFields(lines[0]);
  if (f.size() < 2) return Status("/proc/stat: missing fields");
  int64_t sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    auto v = ParseInt(f[i]);
    if (!v.ok()) return v.status();
    sum += *v;
  }
  return sum;
}

// A duration of any unit held in an std::any; 0 when it holds none.
std::chrono::nanoseconds AsDuration(const std::any& a) {
  using namespace std::chrono;
  // The pointer form of any_cast gives null unless the held type matches exactly, hence one test
  // per unit. An integer or a string falls through to 0.
  if (auto* d = std::any_cast<nanoseconds>(&a)) return *d;
  if (auto* d = std::any_cast<microseconds>(&a)) return *d;
  if (auto* d = std::any_cast<milliseconds>(&a)) return *d;
  if (auto* d = std::any_cast<seconds>(&a)) return *d;
  if (auto* d = std::any_cast<minutes>(&a)) return *d;
  return nanoseconds(0);
}

// Takes the raw status from waitpid, not an exit code.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "unknown exit";
}

}  // namespace

// Copies up to the end of the file without asking for its size, because files under /proc report a
// size of 0. An empty file gives an empty string, not an error.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Status(Sprintf("read %s: %s", path, std::strerror(errno)));
  return out.str();
}

// Works in three steps: start the program, read the pipe until it closes, then collect the exit
// status. One deadline covers the last two steps together.
base::Result<std::string> RunProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs started by other threads at the same time; a stray
  // write end there would hold back end of file. The copy made on descriptor 1 doesn't inherit the
  // flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Status(Sprintf("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with no blocked signals and default dispositions (the server ignores
  // SIGPIPE and routes the shutdown signals to its own task).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, so they are taken only once it is complete; a later push_back
  // could move the strings.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string lc_all = "LC_ALL=C";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    // An inherited LC_ALL is left out, because with two entries it is not defined which one the
    // program sees.
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envp.push_back(*e);
  }
  envp.push_back(lc_all.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write end, or the read loop would never see end of file.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    close(fds[0]);
    return Status(Sprintf("exec: %q: %s", program,
                          rc == ENOENT ? std::string("executable file not found in $PATH")
                                       : std::string(std::strerror(rc))));
  }

  // A steady clock keeps the bound unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative time-out as waiting forever.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  // Every early exit from the read loop goes through here: the child is killed, then waited for so
  // that no zombie stays behind, and the read end is closed.
  auto give_up = [&](const std::string& why) {
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    return Status(why);
  };
  const std::string too_long =
      Sprintf("%s did not finish within %v", program, std::chrono::nanoseconds(timeout));
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // poll also returns when the write end closes; read then gives 0 and the loop ends.
    int n = poll(&p, 1, left_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(Sprintf("poll: %s", std::strerror(errno)));
    if (n == 0) return give_up(too_long);
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(Sprintf("read: %s", std::strerror(errno)));
    if (got == 0) break;
    // Past the cap the bytes are still read and dropped. If reading stopped, the program would
    // block on a full pipe and run into the time-out.
    if (out.size() < kMaxOutput)
      out.append(buf,
                 std::min<std::size_t>(static_cast<std::size_t>(got), kMaxOutput - out.size()));
  }
  close(fds[0]);
  // Output closed: the program is ending; wait for it within what is left of the bound.
  int status = 0;
  // waitpid has no time-out of its own, so it is asked without blocking every 2 ms. This matters
  // for a program that closes its output and keeps running.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Status(Sprintf("wait: %s", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Status(too_long);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A failed program's output is discarded; the caller gets only the exit text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Status(ExitText(status));
  return out;
}

// A "processor" line opens a record and the lines after it fill that record; anything before the
// first one is ignored. The split is at the first colon, so a value may contain colons.
std::vector<CpuInfoRecord> ParseCpuInfo(const std::string& text) {
  std::vector<CpuInfoRecord> out;
  for (const std::string& line : Lines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(std::string_view(line).substr(0, colon));
    const std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
    } else if (out.empty()) {
      continue;
    } else if (key == "model name") {
      out.back().model_name = value;
    } else if (key == "cpu MHz") {
      // A clock that doesn't parse leaves the record at 0 MHz instead of dropping it, so the
      // processor count stays right.
      if (auto mhz = ParseFloat(value); mhz.ok()) out.back().mhz = *mhz;
    }
  }
  return out;
}

base::Result<TopUsage> ParseTopOutput(const std::string& output) {
  TopUsage u;
  bool header = false;
  std::string line;
  for (const std::string& l : Lines(output)) {
    if (l.find("PID") != std::string::npos) {
      header = true;
    } else if (header) {
      line = l;
      u.found = true;
      break;
    }
  }
  // A missing process line is a success with zeros, not an error.
  if (!u.found) return u;
  std::vector<std::string> f = Fields(line, ' ');
  if (!f.empty() && !f.back().empty() && f.back().back() == '\r') f.back().pop_back();
  if (f.size() < 4) return Status(Sprintf("top process line has fewer than 4 fields: %q", line));
  // In a line of 12 fields, %MEM is f[9] and %CPU is f[8]. Counting from the end keeps this right
  // whatever columns come first, but requires a command without blanks.
  auto mem = ParseFloat(f[f.size() - 3]);
  if (!mem.ok()) return mem.status();
  auto cpu = ParseFloat(f[f.size() - 4]);
  if (!cpu.ok()) return cpu.status();
  u.cpu = *cpu;
  u.mem = *mem;
  return u;
}

base::Status cpuCollector::Init() {
  auto text = src_.read_file("/proc/cpuinfo");
  if (!text.ok()) return text.status();
  // Reached only after a successful read, so a failure leaves the earlier records alone. A text
  // without processors still succeeds, and GetModel and GetCpuMHz then report the error.
  info_ = ParseCpuInfo(*text);
  return Status();
}

base::Result<std::vector<std::string>> cpuCollector::GetModel() const {
  if (info_.empty()) return Status("inter error");
  std::vector<std::string> out;
  // One entry per record, empty where the name is missing, so positions match those of GetCpuMHz.
  for (const CpuInfoRecord& r : info_) out.push_back(r.model_name);
  return out;
}

base::Result<std::vector<double>> cpuCollector::GetCpuMHz() const {
  if (info_.empty()) return Status("inter error");
  std::vector<double> out;
  for (const CpuInfoRecord& r : info_) out.push_back(r.mhz);
  return out;
}

base::Result<int64_t> cpuCollector::GetCpus() const {
  auto text = src_.read_file("/proc/cpuinfo");
  if (!text.ok()) return text.status();
  // Parsed afresh, not taken from info_, so this works without Init and follows processors that
  // come and go.
  int64_t n = static_cast<int64_t>(ParseCpuInfo(*text).size());
  if (n ==
      0) {  // some kernels list no "processor" lines: count the per-processor lines of /proc/stat
    if (auto stat = src_.read_file("/proc/stat"); stat.ok()) {
      for (const std::string& line : Lines(*stat)) {
        // "cpu0" counts; the summary line has a blank at position 3 and doesn't. The length test
        // comes first to keep that index in range.
        if (line.size() > 3 && line.rfind("cpu", 0) == 0 &&
            std::isdigit(static_cast<unsigned char>(line[3])))
          ++n;
      }
    }
  }
  if (n == 0) return Status("no logical processors found");
  return n;
}

base::Result<double> cpuCollector::GetCpuLimit() const {
  auto quota_text = src_.read_file(kQuotaV1);
  // Only an unreadable quota file leads to version 2. One that reads but doesn't parse fails
  // below.
  if (!quota_text.ok()) return CpuLimitV2(src_, quota_text.status());
  auto quota = ParseInt(WithoutNewlines(*quota_text));
  if (!quota.ok()) return quota.status();
  auto period = ReadIntFile(src_, kPeriodV1);
  if (!period.ok()) return period.status();
  if (*period <= 0) return Status(Sprintf("%s: invalid period %v", kPeriodV1, *period));
  // 200000 / 100000 gives 2 processors, while a quota of -1 gives -0.00001. Callers should test
  // for a negative value, not for -1.
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The result is true or a failure, never false: the first line with neither "name" nor "docker"
// becomes the error text. An empty file gives true.
base::Result<bool> cpuCollector::InDocker() const {
  auto text = src_.read_file("/proc/1/cgroup");
  if (!text.ok()) return text.status();
  for (const std::string& line : Lines(*text)) {
    if (line.find("name") == std::string::npos && line.find("docker") == std::string::npos)
      return Status(line);
  }
  return true;
}

// The first argument is ignored. The scale depends on the method chosen: top yields a percentage
// such as 200.0, the counters a share such as 0.2.
base::Result<double> cpuCollector::GetCpuUsage(const std::vector<std::any>& args) const {
  auto& dbg = utils::dbgLoggerStd();
  if (args.size() >= 2) {
    std::chrono::nanoseconds interval = AsDuration(args[1]);
    if (interval.count() > 0) {
      auto r = GetCpuUsageWithProc(interval);
      dbg.Printf("fn:GetCpuUsage,action:GetCpuUsageWithProc,interval:%v,cpu:%v,err:%v\n", interval,
                 r.ok() ? *r : 0.0, r.status());
      return r;
    }
  }
  auto r = GetCpuUsageWithExec();
  dbg.Printf("fn:GetCpuUsage,action:GetCpuUsageWithExec,cpu:%v,err:%v\n", r.ok() ? *r : 0.0,
             r.status());
  return r;
}

base::Result<TopUsage> cpuCollector::RunTop() const {
  // No shell is involved, so "-p 1" reaches top as one argument with the blank inside. Each call
  // starts a new run.
  auto out = src_.run("top", {"-p 1", "-b", "-n 1"});
  if (!out.ok()) return out.status();
  return ParseTopOutput(*out);
}

base::Result<double> cpuCollector::GetCpuUsageWithExec() const {
  auto u = RunTop();
  if (!u.ok()) return u.status();
  return u->cpu;
}

base::Result<double> cpuCollector::GetCpuUsageWithProc(std::chrono::nanoseconds interval) const {
  if (interval.count() <= 0) return Status("interval is empty");
  // Both rounds read the process first and the host second, so the two differences span nearly the
  // same time.
  auto p1 = ProcessTime(src_);
  if (!p1.ok()) return p1.status();
  auto t1 = TotalTime(src_);
  if (!t1.ok()) return t1.status();
  base::Clock& clock = src_.clock ? *src_.clock : base::Clock::Real();
  clock.SleepFor(interval);
  auto p2 = ProcessTime(src_);
  if (!p2.ok()) return p2.status();
  auto t2 = TotalTime(src_);
  if (!t2.ok()) return t2.status();
  // The counters move in coarse ticks, so a short interval may show no change; this also guards
  // the division.
  if (*t2 <= *t1) return Status("no CPU time passed on the host during the interval");
  return static_cast<double>(*p2 - *p1) / static_cast<double>(*t2 - *t1);
}

base::Result<double> memCollector::GetMemUsage() const {
  auto u = cpu_.RunTop();
  if (!u.ok()) return u.status();
  return u->mem;
}

namespace {
// Only empty members are filled, so a test may replace some and keep the rest. The clock may stay
// null, as GetCpuUsageWithProc picks the real one itself.
HardwareSources Complete(HardwareSources s) {
  if (!s.read_file) s.read_file = ReadWholeFile;
  if (!s.run) {
    auto timeout = s.run_timeout;
    // The time-out is captured by value because s is a local that is gone when the runner is
    // called.
    s.run = [timeout](const std::string& program, const std::vector<std::string>& args) {
      return RunProgram(program, args, timeout);
    };
  }
  if (!s.pid) s.pid = [] { return static_cast<int>(getpid()); };
  return s;
}
}  // namespace

// cpu_ keeps a reference to src_ and mem_ one to cpu_, so the declaration order in the class
// matters, and cpu_ must bind to the member, not to the moved-from parameter.
HardWareCollector::HardWareCollector(HardwareSources sources)
    : src_(Complete(std::move(sources))), cpu_(src_), mem_(cpu_) {}

base::Status HardWareCollector::Init() { return cpu_.Init(); }

}  // namespace brask::server
