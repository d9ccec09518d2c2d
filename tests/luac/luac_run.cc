// luac_run: runs Lua scripts as engines of the script runtime, for tests.
//
//   luac_run [--work DIR] [--config FILE] [--params TEXT|@FILE] [--timeout S]
//            [--uninit-within S] [--uninit-code N] [--reinit] [--expect-out TEXT]...
//            [--log FILE] [--expect-log TEXT]... [--nofile N] [--pipeline-peer] script.lua...
//
// Without --work the run takes a work directory of its own under TMPDIR (a configuration file
// given is copied into it) and removes it when it ends. Opens libtessik.so by bare name, starts
// the framework, packs every script into a module named
// by its base name (at most 15 characters) and starts the first as a background engine. The
// params text (the "user" configuration) is given as is, or with "@FILE" read from FILE (its
// trailing line ends dropped), for values known only when the test runs, such as a peer's port. The
// script reaches the driver through two host callbacks (offered to message_handler as 4103): "out"
// prints its arguments tab-separated on one line; "done" ends the run: done(true) exits 0, anything
// else prints "FAIL: " and the text and exits 1. Without "done" in time: "FAIL: timeout", exit 2. A
// first script that cannot load (its code rejected, 16003, or its main chunk failing, 16004) ends
// the run at once with "FAIL: engine load " and the code, exit 1. With --uninit-within S the
// framework's stop must return within S seconds and leave no thread of its own behind (else
// "FAIL: ..." and exit 3), for scripts that are still running when "done" came; it prints
// "uninit: CODE in S s"; a stop that returned 0 must also leave every descriptor closed (unless
// the pipelining peer runs) and, in a sanitizer build, no memory behind. The stop must return N
// (default 0): with a code other than 0 (the stop gave up on an engine thread) threads may stay.
// --reinit then starts the framework again: after a stop that returned 0 that must work (and stop
// again with 0), after any other it must be refused with 10132. --expect-out TEXT: once the stop
// returned, "out" must have printed a line TEXT. A third host callback, "hold", returns only once
// the stop returned (or at the time-out): code held in it is code the stop cannot interrupt. Once
// the stop returned, no host callback may be called any more ("FAIL: host called after the stop:
// NAME", exit 3). --log FILE names the process log as the configuration names it (a relative name
// lies in the work directory's "helvor"; removed before the start); --expect-log TEXT (repeatable):
// once the stop returned, a line of FILE must hold TEXT within the time-out (lines a thread the
// stop gave up on writes later included). --nofile N lowers the process's descriptor limit to N
// once the framework has started, for scripts that run out of descriptors. --pipeline-peer starts a
// loopback peer (one thread, one connection at a time) that answers every connection with
// empty HTTP answers ("HTTP/1.1 200 OK", "Content-Length: 0") pipelined without end, and adds
// "pipeline_port=P" to the params text.
// --stall-log S makes the log FILE a FIFO that does not answer: full once the framework has
// started, nobody reads it until the stop returned or S seconds passed; from then on it is read
// into "FILE.read", where --expect-log looks. --slow-log MS: the same FIFO, full, read from the
// start at 4 KiB every MS ms (a disk that answers slowly). --expect-log-by-stop: the lines must
// be in the log when the stop returns (what a FIFO holds then counts; nothing is waited for).
// The HTTP stack is added as the native library "http_stack": a script opens it with
// package.loadlib("http_stack", "")(). A second native library of the host's own, "host_lib",
// registers its functions in every place a library may: the global host_lib_touch, a metatable
// "host_lib.object" in the registry whose __index holds touch, and package.loaded.host_lib, the
// table it returns: {touch, new (an object of that metatable), deep = {touch}}. Any of them
// called once the stop returned fails the run ("FAIL: host called after the stop: NAME", exit 3).
#include <dirent.h>
#include <dlfcn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "luac_framework/lloader/lmod_format.h"
#include "test/support/temp_dir.h"

// LeakSanitizer's check, in a sanitizer build only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// The run's own work directory when --work is not given, removed at every exit.
test::TempDir* g_work_dir = nullptr;

// Ends the process (no destructors run: engine threads may still be at work) after removing
// the run's own work directory.
[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  if (g_work_dir != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(g_work_dir->path(), ec);
  }
  std::_Exit(code);
}

using InitFn = int (*)(const char*, const char*, const char*, const char*);
using UninitFn = int (*)();
using AddluaFn = int (*)(const char*, const void*, uint32_t);
using RegisterFn = int (*)(const char*, luacHostCallBackFunc, const char*, void*);
using StartFn = luaEngine* (*)(const char*, const char*, int, int*, int);
using OpenFn = int (*)(lua_State*);
using AddluacFn = int (*)(const char*, OpenFn);
using CallNewFn = luacRPCFuncProto* (*)(const char*);
using PostSyncFn = int (*)(luacRPCFuncProto*, luaEngine*, cOOPCallbackFunc, void*);
using CallReleaseFn = int (*)(luacRPCFuncProto*);
using DictGetFn = void* (*)(const Qorvdict*, const char*);
using MutexTakeFn = int (*)(native_mutex_t*, int);
using MutexGivenFn = int (*)(native_mutex_t*);

std::mutex g_mu;
std::condition_variable g_cv;
bool g_done = false;
int g_code = 1;
std::vector<std::string> g_out;  // the lines "out" printed, under g_mu
bool g_stopped = false;          // the framework's stop returned, under g_mu

// A host callback entered once the stop returned ends the run.
void CheckNotStopped(const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_stopped) return;
  std::printf("FAIL: host called after the stop: %s\n", name);
  std::fflush(stdout);
  Exit(3);
}

std::string Text(const luacRPCVar& v) {
  char buf[64];
  switch (v.type) {
    case 0:
      return "nil";
    case 1:
      return v.v.i ? "true" : "false";
    case 3:
      std::snprintf(buf, sizeof buf, "%.14g", v.v.n);
      return buf;
    case 4:
      return v.v.s != nullptr ? v.v.s : "nil";
    default:
      std::snprintf(buf, sizeof buf, "<type %d>", v.type);
      return buf;
  }
}

int Out(void*, const char*, void* values, int count, void*) {
  CheckNotStopped("out");
  const auto* v = static_cast<const luacRPCVar*>(values);
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += '\t';
    line += Text(v[i]);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(g_mu);
  g_out.push_back(line);
  return 1;
}

int Done(void*, const char*, void* values, int count, void*) {
  CheckNotStopped("done");
  const auto* v = static_cast<const luacRPCVar*>(values);
  const bool ok = count > 0 && v[0].type == 1 && v[0].v.i != 0;
  if (!ok) {
    std::string why;
    for (int i = ok ? 1 : 0; i < count; ++i) {
      if (v[i].type == 1 && !v[i].v.i && i == 0) continue;
      if (!why.empty()) why += ' ';
      why += Text(v[i]);
    }
    std::printf("FAIL: %s\n", why.c_str());
    std::fflush(stdout);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_done) {
    g_done = true;
    g_code = ok ? 0 : 1;
  }
  g_cv.notify_all();
  return 1;
}

double g_timeout = 20;

// Returns once the stop returned, or at the time-out.
int Hold(void*, const char*, void*, int, void*) {
  CheckNotStopped("hold");
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait_for(lock, std::chrono::duration<double>(g_timeout), [] { return g_stopped; });
  return 1;
}

// The framework's table of its exported functions (as a native library's luac_InitDLL gets
// it): group 6 holds the interpreter's functions.
using AnyFn = void (*)();
const AnyFn* const* g_apis = nullptr;

template <typename Fn>
Fn Api(int group, int index) {
  return reinterpret_cast<Fn>(g_apis[group][index]);
}

// lua_upvalueindex(1) of the interpreter (LUA_REGISTRYINDEX is -1001000).
constexpr int kRegistry = -1001000;
constexpr int kUpvalue1 = kRegistry - 1;

// A host library function: its name is its upvalue.
int HostTouch(lua_State* L) {
  const auto to_string = Api<const char* (*)(lua_State*, int)>(6, 72);
  const char* name = to_string(L, kUpvalue1);
  CheckNotStopped(name != nullptr ? name : "host_lib.touch");
  return 0;
}

int HostNew(lua_State* L) {
  CheckNotStopped("host_lib.new");
  Api<void* (*)(lua_State*, size_t)>(6, 45)(L, 1);
  Api<void (*)(lua_State*, const char*)>(6, 91)(L, "host_lib.object");
  return 1;
}

// Pushes a new touch function named name.
void PushTouch(lua_State* L, const char* name) {
  Api<const char* (*)(lua_State*, const char*)>(6, 31)(L, name);
  Api<void (*)(lua_State*, int (*)(lua_State*), int)>(6, 34)(L, HostTouch, 1);
}

// Registers in every place a library may: the global host_lib_touch, the metatable
// "host_lib.object" in the registry (its __index holds touch), and package.loaded.host_lib, the
// table it also returns: {touch, new, deep = {touch}}.
int HostLibOpen(lua_State* L) {
  const auto push_closure = Api<void (*)(lua_State*, int (*)(lua_State*), int)>(6, 34);
  const auto create_table = Api<void (*)(lua_State*, int, int)>(6, 44);
  const auto set_global = Api<void (*)(lua_State*, const char*)>(6, 48);
  const auto set_field = Api<void (*)(lua_State*, int, const char*)>(6, 50);
  const auto get_field = Api<void (*)(lua_State*, int, const char*)>(6, 40);
  const auto push_value = Api<void (*)(lua_State*, int)>(6, 3);
  const auto set_top = Api<void (*)(lua_State*, int)>(6, 2);
  const auto new_metatable = Api<int (*)(lua_State*, const char*)>(6, 90);
  PushTouch(L, "host_lib_touch");
  set_global(L, "host_lib_touch");
  new_metatable(L, "host_lib.object");  // opened again: the same table, its fields replaced
  create_table(L, 0, 1);
  PushTouch(L, "host_lib.object:touch");
  set_field(L, -2, "touch");
  set_field(L, -2, "__index");
  set_top(L, -2);
  create_table(L, 0, 3);
  PushTouch(L, "host_lib.touch");
  set_field(L, -2, "touch");
  push_closure(L, HostNew, 0);
  set_field(L, -2, "new");
  create_table(L, 0, 1);
  PushTouch(L, "host_lib.deep.touch");
  set_field(L, -2, "touch");
  set_field(L, -2, "deep");
  get_field(L, kRegistry, "_LOADED");
  push_value(L, -2);
  set_field(L, -2, "host_lib");
  set_top(L, -2);
  return 1;
}

// The pipelining peer: accepts one connection at a time and writes empty answers into it until
// the connection fails. Its port, or -1.
int StartPipelinePeer() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  std::thread([fd] {
    std::string batch;
    while (batch.size() < 65536) batch += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) {  // out of descriptors, say: try again a little later
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      while (send(c, batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
      }
      close(c);
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Whether a line of the file holds text.
bool FileHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Ends the run with "FAIL: text" unless it ended already.
void Finish(int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_done) return;
  std::printf("FAIL: %s\n", text.c_str());
  std::fflush(stdout);
  g_done = true;
  g_code = code;
  g_cv.notify_all();
}

// What the load probe needs to read a failed load's code (the framework's registry of engines).
struct Probe {
  luaEngine* engine = nullptr;
  std::string name;
  native_mutex_t** lock = nullptr;
  const Qorvdict* by_name = nullptr;
  DictGetFn get = nullptr;
  MutexTakeFn take = nullptr;
  MutexGivenFn given = nullptr;
};
Probe g_probe;

// The probe's answer, on the engine's thread (or on the one that stops the framework).
void ProbeServed(void* data, void* status) {
  const auto* p = static_cast<const Probe*>(data);
  if (static_cast<int>(reinterpret_cast<intptr_t>(status)) != -1) return;
  int failed = 0;
  p->take(*p->lock, 0);
  if (p->get(p->by_name, p->name.c_str()) == p->engine) failed = p->engine->loadStatus;
  p->given(*p->lock);
  if (failed != 0) Finish(1, "engine load " + std::to_string(failed));
}

// The open descriptors of this process.
int DescriptorCount() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own
}

// The threads of this process.
int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The log as a FIFO (--stall-log, --slow-log): this process holds both ends, and one thread reads
// what the framework writes into "<log>.read".
struct FifoLog {
  int fd = -1;
  int read_fd = -1;  // "<log>.read", open from the start (its descriptor is counted before)
  std::string read_path;
  double stall_s = 0;    // --stall-log
  int slow_ms = 0;       // --slow-log
  bool stopped = false;  // the stop returned (under g_mu)
  int drain_asked = 0;   // DrainNow's requests and the drainer's answers (under g_mu)
  int drain_done = 0;
};
FifoLog g_fifo;

bool MakeFifoLog(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::remove(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return false;
  g_fifo.fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  g_fifo.read_path = path + ".read";
  g_fifo.read_fd = open(g_fifo.read_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  return g_fifo.fd >= 0 && g_fifo.read_fd >= 0;
}

// Fills the FIFO until a write would wait.
void FillFifoLog() {
  const std::string filler(4096, '#');
  while (write(g_fifo.fd, filler.data(), filler.size()) > 0) {
  }
}

// Reads what the FIFO holds now (at most limit bytes) into the read file; the bytes read.
size_t ReadFifoLog(size_t limit) {
  char buf[4096];
  size_t total = 0;
  while (total < limit) {
    const ssize_t n = read(g_fifo.fd, buf, std::min(sizeof buf, limit - total));
    if (n <= 0) break;
    if (write(g_fifo.read_fd, buf, static_cast<size_t>(n)) != n) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

void StartFifoReader(std::chrono::steady_clock::time_point from) {
  std::thread([from] {
    const auto stall_end = from + std::chrono::duration<double>(g_fifo.stall_s);
    for (;;) {
      std::unique_lock<std::mutex> lock(g_mu);
      if (g_fifo.slow_ms == 0 && !g_fifo.stopped) {  // stalled
        g_cv.wait_until(lock, stall_end, [] { return g_fifo.stopped; });
      }
      const int asked = g_fifo.drain_asked;
      const bool slow = g_fifo.slow_ms > 0 && !g_fifo.stopped && asked == 0;
      lock.unlock();
      if (slow) {
        ReadFifoLog(4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_fifo.slow_ms));
        continue;
      }
      ReadFifoLog(SIZE_MAX);
      lock.lock();
      g_fifo.drain_done = asked;
      g_cv.notify_all();
      lock.unlock();
      pollfd p{g_fifo.fd, POLLIN, 0};
      poll(&p, 1, 20);
    }
  }).detach();
}

// Has the reader take what the FIFO holds now into the read file, and waits for it.
void DrainFifoLog() {
  std::unique_lock<std::mutex> lock(g_mu);
  const int ask = ++g_fifo.drain_asked;
  g_cv.notify_all();
  g_cv.wait(lock, [ask] { return g_fifo.drain_done >= ask; });
}

std::string BaseName(const std::string& path) {
  std::string b = path.substr(path.find_last_of('/') + 1);
  const size_t dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// Ends the run with "FAIL: text" (flushed: _Exit would drop a buffered line) and status 1.
[[noreturn]] void Fail(const std::string& text) {
  std::printf("FAIL: %s\n", text.c_str());
  std::fflush(stdout);
  Exit(1);
}

// The params text: TEXT as is, or the contents of FILE for "@FILE" without trailing line ends.
std::string ParamsText(const std::string& arg) {
  if (arg.empty() || arg[0] != '@') return arg;
  const std::string path = arg.substr(1);
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read params file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int Usage() {
  std::fprintf(stderr,
               "usage: luac_run [--work DIR] [--config FILE] [--params TEXT|@FILE] [--timeout S] "
               "[--uninit-within S] [--uninit-code N] [--reinit] [--expect-out TEXT]... "
               "script.lua...\n"
               "  --params @FILE reads the params text from FILE; script base names hold at "
               "most %d characters\n"
               "  --uninit-within S: the framework's stop must return within S seconds (with "
               "code N, default 0) and, with 0, leave no thread behind\n"
               "  --reinit: start the framework again after the stop\n"
               "  --expect-out TEXT: \"out\" must have printed the line TEXT by the stop's end\n"
               "  --log FILE --expect-log TEXT: once the stop returned, FILE must hold a line "
               "with TEXT within the time-out\n"
               "  --expect-log-by-stop: the lines must be in the log when the stop returns\n"
               "  --stall-log S: the log is a full FIFO nobody reads until the stop returned or "
               "S seconds passed; --slow-log MS: read at 4 KiB every MS ms\n"
               "  --nofile N: the descriptor limit once the framework has started\n"
               "  --pipeline-peer: a peer pipelining empty HTTP answers, its port as the "
               "params' pipeline_port\n",
               LMOD_NAME_MAX);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, config, params;
  const char* config_arg = nullptr;
  const char* params_arg = nullptr;
  double timeout = 20;
  double uninit_within = 0;
  int uninit_code = 0;
  bool reinit = false;
  std::vector<std::string> expect_out;
  std::vector<std::string> expect_log;
  std::string log_file;
  bool expect_log_by_stop = false;
  long nofile = 0;
  bool pipeline_peer = false;
  std::vector<std::string> scripts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--work" && has_value) {
      work = argv[++i];
    } else if (a == "--config" && has_value) {
      config = argv[++i];
      config_arg = config.c_str();
    } else if (a == "--params" && has_value) {
      params = ParamsText(argv[++i]);
      params_arg = params.c_str();
    } else if (a == "--timeout" && has_value) {
      timeout = std::atof(argv[++i]);
      if (timeout <= 0) return Usage();
    } else if (a == "--uninit-within" && has_value) {
      uninit_within = std::atof(argv[++i]);
      if (uninit_within <= 0) return Usage();
    } else if (a == "--uninit-code" && has_value) {
      uninit_code = std::atoi(argv[++i]);
    } else if (a == "--reinit") {
      reinit = true;
    } else if (a == "--expect-out" && has_value) {
      expect_out.emplace_back(argv[++i]);
    } else if (a == "--pipeline-peer") {
      pipeline_peer = true;
    } else if (a == "--nofile" && has_value) {
      nofile = std::atol(argv[++i]);
      if (nofile <= 0) return Usage();
    } else if (a == "--log" && has_value) {
      log_file = argv[++i];
    } else if (a == "--expect-log" && has_value) {
      expect_log.emplace_back(argv[++i]);
    } else if (a == "--expect-log-by-stop") {
      expect_log_by_stop = true;
    } else if (a == "--stall-log" && has_value) {
      g_fifo.stall_s = std::atof(argv[++i]);
      if (g_fifo.stall_s <= 0) return Usage();
    } else if (a == "--slow-log" && has_value) {
      g_fifo.slow_ms = std::atoi(argv[++i]);
      if (g_fifo.slow_ms <= 0) return Usage();
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      scripts.push_back(a);
    }
  }
  const bool fifo_log = g_fifo.stall_s > 0 || g_fifo.slow_ms > 0;
  if (scripts.empty() || ((!expect_log.empty() || fifo_log) && log_file.empty())) return Usage();
  // Without --work the run has a directory of its own, removed when it ends; a configuration
  // file is copied into it, so that the framework writes the copy back when it stops.
  static test::TempDir own_work("luac_run");
  if (work.empty()) {
    if (own_work.path().empty()) Fail("cannot make a work directory");
    g_work_dir = &own_work;
    work = own_work.path();
    if (config_arg != nullptr) {
      const std::string copy = work + "/config.ini";
      std::error_code ec;
      std::filesystem::copy_file(config, copy, ec);
      if (ec) Fail("cannot copy " + config);
      config = copy;
      config_arg = config.c_str();
    }
  }
  // A log named as the configuration names it lies in the work directory's "helvor".
  if (!log_file.empty() && log_file[0] != '/') log_file = work + "/helvor/" + log_file;
  g_timeout = timeout;
  if (!log_file.empty()) std::remove(log_file.c_str());
  if (fifo_log && !MakeFifoLog(log_file)) Fail("cannot make the log FIFO " + log_file);
  // The module's name field holds LMOD_NAME_MAX characters and a NUL: a longer name would be
  // cut and the engine of that name not found.
  for (const std::string& path : scripts) {
    const std::string name = BaseName(path);
    if (name.size() > LMOD_NAME_MAX) {
      Fail("script name \"" + name + "\" (" + path + ") is " + std::to_string(name.size()) +
           " characters; module names hold at most " + std::to_string(LMOD_NAME_MAX));
    }
  }

  if (pipeline_peer) {
    const int port = StartPipelinePeer();
    if (port < 0) Fail("cannot start the pipelining peer");
    params += (params.empty() ? "" : ",") + std::string("pipeline_port=") + std::to_string(port);
    params_arg = params.c_str();
  }
  const int threads_before = ThreadCount();
  const int descriptors_before = DescriptorCount();
  void* lib = dlopen("libtessik.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::printf("FAIL: %s\n", dlerror());
    Exit(1);
  }
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "luacFramework_Init"));
  auto uninit = reinterpret_cast<UninitFn>(dlsym(lib, "luacFramework_Uninit"));
  auto addlua = reinterpret_cast<AddluaFn>(dlsym(lib, "luacFramework_Addlua"));
  auto reg = reinterpret_cast<RegisterFn>(dlsym(lib, "luacFramework_RegisterCallBack"));
  auto start = reinterpret_cast<StartFn>(dlsym(lib, "luaEngine_Start"));
  auto addluac = reinterpret_cast<AddluacFn>(dlsym(lib, "luacFramework_Addluac"));
  auto httpstack = reinterpret_cast<OpenFn>(dlsym(lib, "luac_loadhttpstack"));
  auto call_new = reinterpret_cast<CallNewFn>(dlsym(lib, "luacRPCFuncProto_New"));
  auto post_sync = reinterpret_cast<PostSyncFn>(dlsym(lib, "luacRPCFuncProto_PostSync"));
  auto call_release = reinterpret_cast<CallReleaseFn>(dlsym(lib, "luacRPCFuncProto_Release"));
  auto engines_lock = static_cast<native_mutex_t**>(dlsym(lib, "g_engmgrlock"));
  auto engines_by_name = static_cast<const Qorvdict*>(dlsym(lib, "g_luaEnvD2"));
  auto dict_get = reinterpret_cast<DictGetFn>(dlsym(lib, "Qorvdict_get"));
  auto mutex_take = reinterpret_cast<MutexTakeFn>(dlsym(lib, "native_mutex_take"));
  auto mutex_given = reinterpret_cast<MutexGivenFn>(dlsym(lib, "native_mutex_given"));
  g_apis = static_cast<const AnyFn* const*>(dlsym(lib, "g_luac_export_apis"));
  if (!g_apis || !init || !uninit || !addlua || !reg || !start || !addluac || !httpstack ||
      !call_new || !post_sync || !call_release || !engines_lock || !engines_by_name || !dict_get ||
      !mutex_take || !mutex_given) {
    std::printf("FAIL: libtessik.so lacks the framework\n");
    Exit(1);
  }
  const int rc = init(work.c_str(), nullptr, config_arg, params_arg);
  if (rc != 0) {
    std::printf("FAIL: framework start %d\n", rc);
    Exit(1);
  }
  if (fifo_log) {
    FillFifoLog();
    StartFifoReader(std::chrono::steady_clock::now());
  }
  if (nofile > 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(nofile);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) Fail("cannot set the descriptor limit");
  }
  if (addluac("http_stack", httpstack) != 0 || addluac("host_lib", HostLibOpen) != 0) {
    std::printf("FAIL: cannot add http_stack or host_lib\n");
    Exit(1);
  }
  // The images must outlive their use: they stay until the process ends.
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::string> names;
  for (const std::string& path : scripts) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    lloader::LmodSpec spec;
    spec.name = BaseName(path);
    spec.code = ss.str();
    images.push_back(lloader::BuildLmod(spec));
    names.push_back(spec.name);
    if (addlua(spec.name.c_str(), images.back().data(),
               static_cast<uint32_t>(images.back().size())) != 0) {
      Fail("cannot add " + spec.name);
    }
  }
  reg("out", Out, nullptr, nullptr);
  reg("hold", Hold, nullptr, nullptr);
  reg("done", Done, nullptr, nullptr);
  int status = 0;
  luaEngine* engine = start(names[0].c_str(), nullptr, 0, &status, 0);
  if (engine == nullptr) Fail("engine start " + std::to_string(status));
  // The load runs on the engine's thread. A call posted now is served once the load is over: it
  // finds no engine (-1) when the load failed, and a function the engine lacks (an error of its
  // own, no script code run) when it loaded. An engine that ended itself meanwhile is found no
  // more either, so the record is read only while the engines' registry still holds it (a failed
  // load stays registered until the framework stops).
  g_probe.engine = engine;
  g_probe.name = names[0];
  g_probe.lock = engines_lock;
  g_probe.by_name = engines_by_name;
  g_probe.get = dict_get;
  g_probe.take = mutex_take;
  g_probe.given = mutex_given;
  luacRPCFuncProto* probe = call_new("luac_run.load_probe");
  if (probe != nullptr && post_sync(probe, engine, ProbeServed, &g_probe) != 0) {
    call_release(probe);
    probe = nullptr;
  }
  std::unique_lock<std::mutex> lock(g_mu);
  if (!g_cv.wait_for(lock, std::chrono::duration<double>(timeout), [] { return g_done; })) {
    std::printf("FAIL: timeout\n");
    std::fflush(stdout);
    Exit(2);
  }
  const int code = g_code;
  lock.unlock();
  // The stop serves or drops the probe: it is released once the stop returned.
  if (uninit_within <= 0) {
    uninit();
    call_release(probe);
    std::fflush(stdout);
    Exit(code);
  }
  // The stop, bounded: it runs on a thread of its own while this one waits for it.
  bool stopped = false;
  int stop_rc = -1;
  const auto stop_from = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    const int r = uninit();
    std::lock_guard<std::mutex> guard(g_mu);
    stop_rc = r;
    stopped = true;
    g_stopped = true;
    g_fifo.stopped = true;
    g_cv.notify_all();
  });
  lock.lock();
  if (!g_cv.wait_for(lock, std::chrono::duration<double>(uninit_within), [&] { return stopped; })) {
    std::printf("FAIL: the framework's stop still runs after %g s\n", uninit_within);
    std::fflush(stdout);
    Exit(3);
  }
  const std::vector<std::string> out = g_out;
  lock.unlock();
  stopper.join();
  std::printf("uninit: %d in %.2f s\n", stop_rc,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_from).count());
  // A stop that gave up on a thread keeps the probe's engine: the probe stays too.
  if (stop_rc == 0) call_release(probe);
  if (stop_rc != uninit_code) {
    std::printf("FAIL: the framework's stop returned %d, not %d\n", stop_rc, uninit_code);
    std::fflush(stdout);
    Exit(3);
  }
  for (const std::string& want : expect_out) {
    if (std::find(out.begin(), out.end(), want) == out.end()) {
      std::printf("FAIL: no line \"%s\" by the stop's end\n", want.c_str());
      std::fflush(stdout);
      Exit(3);
    }
  }
  // Lines written after the stop returned (by a thread it gave up on) are waited for, unless they
  // must be there by the stop.
  if (fifo_log && expect_log_by_stop) DrainFifoLog();
  const std::string log_read = fifo_log ? g_fifo.read_path : log_file;
  const auto log_deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (const std::string& want : expect_log) {
    while (!FileHolds(log_read, want)) {
      if (expect_log_by_stop || std::chrono::steady_clock::now() >= log_deadline) {
        std::printf("FAIL: no line with \"%s\" in %s%s\n", want.c_str(), log_file.c_str(),
                    expect_log_by_stop ? " by the stop" : "");
        std::fflush(stdout);
        Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (reinit) {
    const int again = init(work.c_str(), nullptr, config_arg, params_arg);
    std::printf("reinit: %d\n", again);
    const int want = stop_rc == 0 ? 0 : 10132;
    if (again != want || (again == 0 && uninit() != 0)) {
      std::printf("FAIL: starting again gave %d, not %d\n", again, want);
      std::fflush(stdout);
      Exit(3);
    }
  }
  std::fflush(stdout);
  if (stop_rc != 0) Exit(code);
  // The FIFO's reader stays. The close of a stalled log ends once the FIFO is read again (its
  // thread and the log's descriptor are gone then): waited for within the time-out.
  const int threads_want = threads_before + (fifo_log ? 1 : 0);
  if (g_fifo.stall_s > 0) {
    const auto closed_by =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while ((ThreadCount() != threads_want || DescriptorCount() != descriptors_before) &&
           std::chrono::steady_clock::now() < closed_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const int threads_after = ThreadCount();
  if (threads_after != threads_want) {
    std::printf("FAIL: %d threads before the framework started, %d after it stopped\n",
                threads_before, threads_after);
    std::fflush(stdout);
    Exit(3);
  }
  // The pipelining peer opens and closes connections of its own meanwhile.
  const int descriptors_after = DescriptorCount();
  if (!pipeline_peer && descriptors_after != descriptors_before) {
    std::printf("FAIL: %d descriptors open before the framework started, %d after it stopped\n",
                descriptors_before, descriptors_after);
    std::fflush(stdout);
    Exit(3);
  }
  // In a sanitizer build: nothing of the framework is left in memory either.
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    std::printf("FAIL: memory left after the stop (LeakSanitizer)\n");
    std::fflush(stdout);
    Exit(3);
  }
  std::fflush(stdout);
  Exit(code);
}
