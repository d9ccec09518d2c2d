#include "vemor/catch/catcher.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>

#include "base/chan.h"
#include "vemor/catch/dump.h"
#include "vemor/catch/stack.h"

namespace vemor::catching {
namespace {

struct Shared {
  Log log;
  BusyQuery busy;
};

std::atomic<bool> g_on{false};
// Set by Open, dropped by Close; never freed, because a fault path may still read it.
std::atomic<Shared*> g_shared{nullptr};
std::vector<std::unique_ptr<Shared>> g_kept;  // owns every Shared that Open made
std::unique_ptr<Detector> g_detector;         // start and shutdown tasks only
std::unique_ptr<base::Chan<int>> g_sig_chan;  // start and shutdown tasks only
std::jthread g_watcher;
std::string g_self;  // the program's path as started
std::atomic<int> g_in_fault{0};

Log CurrentLog() {
  Shared* s = g_shared.load();
  return s ? s->log : Log{};
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string ProgramPath() {
  std::ifstream f("/proc/self/cmdline");
  std::string arg0;
  std::getline(f, arg0, '\0');
  return arg0;
}

// The busy sids, waiting at most busy_limit for the pool (the query may wait for its lock).
std::optional<std::vector<std::string>> BusySids() {
  Shared* s = g_shared.load();
  if (!s || !s->busy) return std::nullopt;
  auto result = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = result->get_future();
  BusyQuery busy = s->busy;
  // Detached: when the pool stays locked past the limit the dump goes on without the list;
  // the query then ends whenever the lock is free and only fills its own promise.
  std::thread([result, busy] {
    try {
      result->set_value(busy());
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  }).detach();
  if (fut.wait_for(Tune().busy_limit) != std::future_status::ready) return std::nullopt;
  try {
    return fut.get();
  } catch (...) {
    return std::nullopt;
  }
}

void WriteAndNotify(const std::string& kind, const DumpMsg& m, const Log& log) {
  std::string path;
  const base::Status st = WriteDumpFile(kind, DumpJson(m), path);
  if (!st.ok()) {
    if (kind == "start")
      Say("catch create dump file fail error " + st.text());
    else
      log.Error("catch create dump file fail", {{"error", st.text()}});
  }
  Notify(kind, path, log);
}

void DefaultAction(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int g_fault_sig = SIGSEGV;
void OnAlarm(int) { DefaultAction(g_fault_sig); }

void FaultHandler(int sig) {
  if (g_in_fault.fetch_add(1) > 0) {  // a fault on the crash path or a second one
    DefaultAction(sig);
    return;
  }
  g_fault_sig = sig;
  ::signal(SIGALRM, OnAlarm);
  ::alarm(30);  // the crash path gets 30 s at most
  void* frames[1024];
  const int n = ::backtrace(frames, 1024);
  std::string cstack;
  if (n > 0) {
    if (char** lines = ::backtrace_symbols(frames, n)) {
      cstack = VisualStack(std::vector<std::string>(lines, lines + n), g_self);
      std::free(lines);
    }
  } else {
    cstack = VisualStack({"catch sighandler backtrace fail\n"}, g_self);
  }
  Dump(cstack, CurrentStack());
  DefaultAction(sig);
}

void InstallFaultHandlers() {
  struct sigaction sa {};
  sa.sa_handler = FaultHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NODEFER;
  ::sigaction(SIGSEGV, &sa, nullptr);
  ::sigaction(SIGABRT, &sa, nullptr);
}

thread_local std::string t_throw_stack;

}  // namespace

bool On() { return g_on.load(); }

void Open(bool on, int period_s, Log log, BusyQuery busy, base::Clock& clock) {
  g_on.store(on);
  if (!on) return;
  g_kept.push_back(std::make_unique<Shared>(Shared{log, std::move(busy)}));
  g_shared.store(g_kept.back().get());
  g_self = ProgramPath();
  g_sig_chan = std::make_unique<base::Chan<int>>(1);
  std::error_code ec;
  std::filesystem::create_directories(Tune().dump_dir, ec);
  if (ec)
    log.Error("catchOpen make dump dir fail", {{"error", ec.message()}});
  else
    ::chmod(Tune().dump_dir.c_str(), 0755);
  InstallFaultHandlers();
  g_watcher = std::jthread([chan = g_sig_chan.get()] {
    // Faults are taken by the native handlers; the watcher wakes when Close closes the queue.
    auto v = chan->Pop();
    Say("catch SignalHook | receive unknown signal sig " +
        (v ? std::to_string(*v) : std::string("<nil>")));
  });
  g_detector = std::make_unique<Detector>(
      period_s, clock,
      [] {
        Shared* s = g_shared.load();
        return s && s->busy ? s->busy() : std::vector<std::string>{};
      },
      [log](const std::vector<std::string>& sids) { DeadlockOccur(sids, log); }, log);
}

void Close() {
  if (!g_on.load()) return;
  g_on.store(false);
  if (g_detector) g_detector->Fini();
  g_detector.reset();
  g_shared.store(nullptr);
  if (g_sig_chan) g_sig_chan->Close();
  if (g_watcher.joinable()) g_watcher.join();
  g_sig_chan.reset();
}

void Dump(const std::string& cstack, const std::string& gostack) {
  DumpMsg m = NewDump("crash");
  m.Cstack = cstack;
  m.Gostack = gostack;
  m.Sessions = BusySids();
  WriteAndNotify("crash", m, CurrentLog());
}

std::string LastThrowStack() { return t_throw_stack; }
std::string CurrentStackText() { return CurrentStack(); }

void StartFailedOccur() {
  Say("catch start failed event");
  const std::string cstack = GetPstack(Identity().pid, Tune().pstack_limit);
  std::string tasks = AllTaskStacks();
  if (CutStack(tasks)) Say("catch startfailed. too large goroutine stack. only storage 4MB");
  DumpMsg m = NewDump("start");
  m.Cstack = cstack;
  m.Gostack = std::move(tasks);
  WriteAndNotify("start", m, Log{});
}

void DeadlockOccur(const std::vector<std::string>& sids, const Log& log) {
  const std::string cstack = GetPstack(Identity().pid, Tune().pstack_limit);
  std::string tasks = AllTaskStacks();
  if (CutStack(tasks)) log.Error("catch deadlock. too large goroutine stack. only storage 4MB");
  DumpMsg m = NewDump("deadlock");
  m.Cstack = cstack;
  m.Gostack = std::move(tasks);
  m.Sessions = sids;
  WriteAndNotify("deadlock", m, log);
}

std::string GenerateUuid() {
  uuid_t u;
  ::uuid_generate_time(u);
  static const char* hex = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = hex[u[i] >> 4];
    s[2 * i + 1] = hex[u[i] & 15];
  }
  return s;
}

void CallCgo(const std::string& id, CallKind kind) {
  if (!g_on.load()) return;
  if (Detector* d = g_detector.get()) d->CallCgo(id, kind);
}

}  // namespace vemor::catching

// Throw hook: the program's own __cxa_throw, exported from the executable so that it stands in
// for every throw in the process, the program's and those of the engine and the other libraries
// it loads. Keeps the thrower's stack while the catcher is on, so that a recovered exception
// shows the frames that raised it, then hands the throw to the next definition (the runtime's).
extern "C" {
[[noreturn]] void __cxa_throw(void* obj, void* type, void (*dest)(void*)) {
  using ThrowFn = void (*)(void*, void*, void (*)(void*));
  static const ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (vemor::catching::On()) vemor::catching::t_throw_stack = vemor::catching::CurrentStack();
  if (next == nullptr) std::abort();
  next(obj, type, dest);
  std::abort();  // not reached: the runtime's throw does not return
}
}
