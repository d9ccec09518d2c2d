/*
 * Captures stacks as text and turns raw native frames into function names and source positions,
 * mostly by running other programs. RunProgram collects a child's output through a pipe and serves
 * readelf and addr2line. VisualStack splits each frame line with StrSplits, asks DynSymAddr where
 * a symbol needs resolving, then batches the lookups. GetPstack has its own spawn and wait code,
 * because its child may stop this very process. CurrentStack and AllTaskStacks work inside the
 * process.
 */
#include "vemor/catch/stack.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace vemor::catching {

// Reads the child's output until end of file or the limit, and only then reaps it. Reading first
// matters: a child with more output than the pipe holds would block in its write and never exit.
RunResult RunProgram(const std::vector<std::string>& argv,
                     std::optional<std::chrono::milliseconds> limit) {
  RunResult r;
  int fds[2];
  // Close-on-exec keeps the pipe out of children that other threads start; an inherited write end
  // would delay the end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it survives into the
  // program.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);  // own group: a kill reaches its children too
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end with a null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.error = rc == ENOENT ? "exec: \"" + argv[0] + "\": executable file not found in $PATH"
                           : "fork/exec " + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // Without a limit this value is never read, and poll waits with -1, which means for ever.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(0));
  char buf[65536];
  for (;;) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than one millisecond left already
      // counts as expired.
      if (left.count() <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline check above ends it
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file: every copy of the write end is closed, the parent's own included. A
    // read error also ends the loop, and the output so far is kept.
    if (got <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Reaps the child on every path, the killed one too, so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, so a run that hit the limit is reported as killed even if it managed
  // to exit just before the signal.
  if (r.timed_out) {
    r.error = "signal: killed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.ok = true;
  } else if (WIFEXITED(status)) {
    r.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    r.error = std::string("signal: ") + strsignal(WTERMSIG(status));
  }
  return r;
}

namespace {

// The first executable `name` in the search path's folders, or "".
std::string FindOnPath(const std::string& name) {
  // With PATH unset the loop still runs once on an empty entry, which stands for the current
  // folder. "/bin::/sbin" is searched as "/bin", "." and "/sbin".
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t from = 0;
  for (;;) {
    const auto at = dirs.find(':', from);
    std::string dir = dirs.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (at == std::string::npos) return "";
    from = at + 1;
  }
}

// Runs the stack program into a file and bounds it by its own time limit. The stack program
// (gdb) stops every thread of the traced process, this one included, so nothing here may
// depend on this process running meanwhile: the output goes to a file that takes any amount
// (a pipe would fill and block it for ever), and "timeout" ends it at the limit. After a
// timeout the traced process is sent SIGCONT, in case the killed tracer left it stopped.
constexpr const char* kBoundedRun =
    "\"$1\" --foreground -k 1 \"$2\" \"$3\" \"$4\"; s=$?\n"
    "if [ $s -eq 124 ] || [ $s -eq 137 ]; then\n"
    "  [ -n \"$5\" ] && kill -CONT \"$5\" 2>/dev/null\n"
    "fi\n"
    "exit $s\n";

}  // namespace

// Returns either the captured text or a message starting with "failed to get cstack"; there is no
// separate error flag, so callers get both through the same string.
std::string GetPstack(const std::string& pid, std::chrono::milliseconds limit) {
  const std::string pstack = FindOnPath("pstack");
  if (pstack.empty())
    return "failed to get cstack exec: \"pstack\": executable file not found in $PATH";
  std::string timeout = FindOnPath("timeout");
  if (timeout.empty()) timeout = "/usr/bin/timeout";
  // An anonymous memory file: it needs no path or cleanup, and closing the last descriptor frees
  // it.
  const int out = ::memfd_create("pstack", MFD_CLOEXEC);
  if (out < 0) return std::string("failed to get cstack ") + std::strerror(errno);
  char secs[32];
  // The limit goes to "timeout" in seconds, so 3000 ms becomes "3.000".
  std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(limit.count()) / 1000.0);
  const std::string self = std::to_string(::getpid());
  // After the script text come $0 "pstack", $1 the timeout program, $2 the seconds, $3 the pstack
  // path, $4 the pid and $5. $5 is filled only when this process is the one traced; otherwise it
  // is empty and the script sends no SIGCONT.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", kBoundedRun, "pstack", timeout, secs, pstack, pid, pid == self ? self : ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    ::close(out);
    return "failed to get cstack fork/exec pstack: " + std::string(std::strerror(rc));
  }
  // The child's own limit ends it; this wait only guards against a "timeout" that does not.
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(2);
  // A pidfd becomes readable when the child exits, which lets poll wake at once. If the call
  // fails, the loop checks every 10 ms instead.
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  int status = 0;
  bool killed = false;
  for (;;) {
    // The exit is checked before the deadline. The clock runs on while the tracer holds this
    // process stopped, so a child that finished meanwhile is reaped here and not taken for a late
    // one.
    const pid_t w = ::waitpid(child, &status, WNOHANG);
    if (w == child || (w < 0 && errno != EINTR)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The group is killed once; later rounds only wait for the child to be reaped, with poll
    // bounded at 100 ms because the time left is no longer positive.
    if (left.count() <= 0 && !killed) {
      ::kill(-child, SIGKILL);
      killed = true;
      continue;
    }
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      (void)::poll(&p, 1, killed ? 100 : static_cast<int>(left.count()));
    } else {
      ::usleep(10000);
    }
  }
  if (pfd >= 0) ::close(pfd);
  std::string text;
  char buf[65536];
  for (off_t off = 0;;) {
    // The child wrote through the same open file, so the shared position stands at the end of its
    // output. pread with its own offset starts at 0 regardless.
    const ssize_t got = ::pread(out, buf, sizeof buf, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    off += got;
  }
  ::close(out);
  if (killed) return "failed to get cstack timeout";
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return text;
    // "timeout" exits with 124 when the limit passed, and 137 is 128 + 9, the status after
    // SIGKILL. Partial output is dropped for every nonzero status.
    if (code == 124 || code == 137) return "failed to get cstack timeout";
    return "failed to get cstack exit status " + std::to_string(code);
  }
  return std::string("failed to get cstack signal: ") + strsignal(WTERMSIG(status));
}

namespace {
// Yields an empty name when the thread has ended and its entry is gone.
std::string ThreadName(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}
}  // namespace

std::string CurrentStack() {
  // Deeper stacks are cut to the 256 innermost frames.
  void* frames[256];
  const int n = ::backtrace(frames, 256);
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  std::string out = "thread " + tid + " [" + ThreadName(tid) + "]:\n";
  if (n <= 0) return out;
  char** lines = ::backtrace_symbols(frames, n);
  if (!lines) return out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += lines[i];
    out += '\n';
  }
  // backtrace_symbols returns one allocated block holding both pointers and texts, so a single
  // free releases everything.
  std::free(lines);
  return out;
}

std::string AllTaskStacks() {
  std::string out = CurrentStack();
  const std::string self = std::to_string(::syscall(SYS_gettid));
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      const std::string tid = e->d_name;
      // The calling thread is already in the text with its frames; the others get a heading only.
      if (tid == "." || tid == ".." || tid == self) continue;
      out += "\nthread " + tid + " [" + ThreadName(tid) + "]\n";
    }
    ::closedir(d);
  }
  return out;
}

bool CutStack(std::string& text) {
  // A text of exactly kStackLimit bytes loses nothing but still counts as not fitting.
  if (text.size() < kStackLimit) return false;
  text.resize(kStackLimit);
  return true;
}

// Applies the separators one after another, each to all the pieces left by the one before, and
// drops empty pieces. "a.so(f+0x1a)[0x7f10]" split at brackets and plus gives "a.so", "f", "0x1a",
// "0x7f10". A separator must not be empty, since the search would then never advance.
std::vector<std::string> StrSplits(const std::string& text, const std::vector<std::string>& seps) {
  std::vector<std::string> cur{text};
  for (const auto& sep : seps) {
    std::vector<std::string> next;
    for (const auto& s : cur) {
      std::size_t from = 0;
      for (;;) {
        const auto at = s.find(sep, from);
        const std::string piece =
            s.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (!piece.empty()) next.push_back(piece);
        if (at == std::string::npos) break;
        from = at + sep.size();
      }
    }
    cur = std::move(next);
  }
  return cur;
}

namespace {
bool ReadHex(const std::string& s, long long& v) {
  if (s.empty()) return false;
  // strtoll reports overflow only through errno, so an old value must be cleared first. The end
  // check rejects trailing characters.
  errno = 0;
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 16);
  return errno == 0 && end && *end == '\0';
}
}  // namespace

std::string DynSymAddr(const std::string& path, const std::string& symbol,
                       const std::string& offset) {
  RunResult r = RunProgram({"readelf", "--dyn-syms", path});
  if (!r.ok) return "";
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(symbol) == std::string::npos) continue;
    std::istringstream ws(line);
    std::vector<std::string> f;
    for (std::string w; ws >> w;) f.push_back(w);
    // A symbol row has eight columns: number, value, size, type, binding, visibility, section
    // index and name. Headings and other layouts are skipped.
    if (f.size() != 8) continue;
    // Accepts the bare name or one with a version, such as "f@@V1" for "f", but not a longer name
    // like "foo".
    if (!(f[7] == symbol || f[7].rfind(symbol + "@", 0) == 0)) continue;
    long long value = 0, off = 0;
    if (!ReadHex(f[1], value) || !ReadHex(offset, off)) continue;
    char buf[32];
    // A value of 1139 and an offset of 1a give "1153".
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value + off));
    return buf;
  }
  return "";
}

std::string VisualStack(const std::vector<std::string>& lines, const std::string& self) {
  // Every frame as (object file, address to look up); the text as given when it does not parse.
  struct Frame {
    std::string line, path, lookup;
    std::string rendered;
  };
  std::vector<Frame> frames;
  for (const auto& raw : lines) {
    Frame fr;
    // Without this, the blank between ")" and "[" would survive as a piece of its own and spoil
    // the counts below.
    for (char c : raw)
      if (c != ' ') fr.line += c;
    const auto p = StrSplits(fr.line, {"(", "+", ")", "[", "]"});
    std::string symbol, offset, address;
    // Four pieces mean the symbol is known; three mean the brackets held only an offset, as in
    // "a.so(+0x1a) [0x7f10]".
    if (p.size() == 4) {
      fr.path = p[0], symbol = p[1], offset = p[2], address = p[3];
    } else if (p.size() == 3) {
      fr.path = p[0], offset = p[1], address = p[2];
    }
    auto strip = [](std::string& s) {
      if (s.rfind("0x", 0) == 0) s.erase(0, 2);
    };
    strip(offset);
    strip(address);
    // An offset without a symbol already counts from the start of the object. With a symbol it
    // counts from that symbol: the program's own frames then use the printed address, and other
    // objects need the symbol's value added.
    if (symbol.empty())
      fr.lookup = offset;
    else if (fr.path == self)
      fr.lookup = address;
    else
      fr.lookup = DynSymAddr(fr.path, symbol, offset);
    frames.push_back(std::move(fr));
  }
  // One addr2line run per object file: it answers two lines (function, file:line) per address,
  // in order, which is what a run per frame would print. A run that fails or answers otherwise
  // leaves its frames to a run of their own.
  std::map<std::string, std::vector<std::size_t>> by_path;
  // Keeps frame positions per path, so that answers return to their frames and the output keeps
  // the input order.
  for (std::size_t i = 0; i < frames.size(); ++i) by_path[frames[i].path].push_back(i);
  for (const auto& [path, idx] : by_path) {
    std::vector<std::string> argv = {"addr2line", "-Cfe", path};
    for (std::size_t i : idx) argv.push_back(frames[i].lookup);
    RunResult r = RunProgram(argv);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // The pairing below relies on position alone; one line too many or too few would give frames
    // the wrong function.
    if (!r.ok || out.size() != 2 * idx.size()) continue;
    for (std::size_t k = 0; k < idx.size(); ++k)
      frames[idx[k]].rendered = out[2 * k] + "\n" + out[2 * k + 1] + "\n";
  }
  std::string out;
  for (auto& fr : frames) {
    if (fr.rendered.empty()) {
      RunResult r = RunProgram({"addr2line", "-Cfe", fr.path, fr.lookup});
      fr.rendered = r.ok ? r.out : fr.line;
    }
    // Only the first line feed is replaced, which puts the source position on an indented line
    // under its function.
    const auto lf = fr.rendered.find('\n');
    if (lf != std::string::npos) fr.rendered.replace(lf, 1, "\n        ");
    out += fr.rendered;
  }
  return out;
}

}  // namespace vemor::catching
