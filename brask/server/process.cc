#include "brask/server/process.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/format.h"
#include "brask/server/closer.h"
#include "brask/server/flags.h"
#include "brask/server/std_lines.h"
#include "brask/utils/host.h"

namespace brask::server {
namespace {

constexpr unsigned char kRunDeferred = 0;  // pipe byte: run a remembered shutdown now

// Process-wide: signals and the shutdown sequence are the process's, and signal handlers reach
// this state without an argument.
int g_pipe[2] = {-1, -1};
std::string* g_own_addr = nullptr;
std::chrono::steady_clock::time_point g_start_mono;

enum class RunState { kStarting, kServing, kFailed };
std::mutex g_state_mu;
RunState g_state = RunState::kStarting;  // guarded by g_state_mu
bool g_pending = false;                  // guarded by g_state_mu
std::stop_source* g_stop =
    new std::stop_source;                 // lives to process end; raised at the first stop signal
std::atomic<uint64_t> g_stop_signals{0};  // lock-free: written in the signal handler
std::atomic<uint64_t> g_sequence_signals{0};  // g_stop_signals when the running sequence began
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::mutex g_run_mu;  // held while a sequence runs, so that a detach can wait for it

std::mutex g_attached_mu;
std::vector<std::shared_ptr<CloserRegistry>>* g_attached =  // guarded by g_attached_mu
    new std::vector<std::shared_ptr<CloserRegistry>>;       // lives to process end

void RunAttachedSequences() {
  std::lock_guard run(g_run_mu);
  g_sequence_signals.store(g_stop_signals.load());
  std::vector<std::shared_ptr<CloserRegistry>> now;
  {
    std::lock_guard lk(g_attached_mu);
    now = *g_attached;
  }
  for (const auto& r : now) r->DeathSentence(&StopSignalDuringSequence);
}

extern "C" void OnSignal(int sig) {
  int saved = errno;
  if (sig == SIGTERM || sig == SIGINT) g_stop_signals.fetch_add(1);
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

// The long time text: "2006-01-02 15:04:05.123456789 +0000 UTC m=+1.000000001".
std::string LongNow() {
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start_mono).count();
  char m[48];
  std::snprintf(m, sizeof m, " m=+%.9f", mono);
  return base::FormatTime(std::chrono::system_clock::now(),
                          "2006-01-02 15:04:05.999999999 -0700 MST") +
         m;
}

// Reads what is in the pipe without waiting; the bytes of several signals collapse into one.
struct Pending {
  bool stop = false;      // a SIGTERM or SIGINT
  bool deferred = false;  // a remembered shutdown to run
};
Pending DrainPipe() {
  Pending p;
  unsigned char buf[64];
  int flags = fcntl(g_pipe[0], F_GETFL);
  fcntl(g_pipe[0], F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(g_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGTERM || buf[i] == SIGINT) p.stop = true;
      if (buf[i] == kRunDeferred) p.deferred = true;
    }
  }
  fcntl(g_pipe[0], F_SETFL, flags);
  return p;
}

void SignalTask() {
  int again = -1;  // a byte taken while the last sequence ran, handled next
  for (;;) {
    unsigned char b = 0;
    if (again >= 0) {
      b = static_cast<unsigned char>(again);
      again = -1;
    } else {
      ssize_t n = read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the pipe is gone: nothing more to wait for
    }
    if (b == SIGPIPE) continue;
    if (b == SIGTERM || b == SIGINT) {
      StdLine("ts:" + LongNow() + ",receive syscall.SIGTERM\n");
      g_stop->request_stop();
      std::unique_lock lk(g_state_mu);
      if (g_state == RunState::kStarting) {
        // Closing half-built components would leave the start running on them: wait.
        g_pending = true;
        lk.unlock();
        StdLine("the start is not complete, shutdown deferred until it is");
        continue;
      }
      lk.unlock();
    } else if (b == kRunDeferred) {
      std::lock_guard lk(g_state_mu);
      if (!g_pending) continue;
      g_pending = false;
    } else {
      continue;
    }
    RunAttachedSequences();
    // Signals taken during the sequence give one more sequence, not one each.
    Pending p = DrainPipe();
    if (p.stop) {
      again = SIGTERM;
    } else if (p.deferred) {
      again = kRunDeferred;
    }
  }
}

void StartSignalTask() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) FatalExit(std::string("signal pipe: ") + strerror(errno));
  // A full pipe must not block the handler: the byte is dropped, the count above still grows.
  fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
  std::thread(SignalTask).detach();  // lives to process end
}

}  // namespace

void EnsureProcessStarted() {
  // The process start (signal handling, start time) happens once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    g_start_mono = std::chrono::steady_clock::now();
    (void)CommandLine();
    (void)GetServerFlags();
    StartSignalTask();
    auto addr = brask::utils::GetAddr();
    if (!addr.ok()) FatalExit(addr.status().text());
    if (addr->empty()) FatalExit("can't find a non-loopback ipv4 address of this host");
    g_own_addr = new std::string(*addr);
  });
}

const std::string& NetAddrNotLoopback() {
  EnsureProcessStarted();
  return *g_own_addr;
}

void StartCompleted() {
  bool pending;
  {
    std::lock_guard lk(g_state_mu);
    g_state = RunState::kServing;
    pending = g_pending;
  }
  if (pending) {
    unsigned char b = kRunDeferred;
    (void)!write(g_pipe[1], &b, 1);
  }
}

void StartFailed() {
  std::lock_guard lk(g_state_mu);
  g_state = RunState::kFailed;
}

std::stop_token StopToken() { return g_stop->get_token(); }

bool StopSignalDuringSequence() { return g_stop_signals.load() > g_sequence_signals.load(); }

void AttachShutdown(std::shared_ptr<CloserRegistry> closers) {
  std::lock_guard lk(g_attached_mu);
  g_attached->push_back(std::move(closers));
}

void DetachShutdown(const CloserRegistry* closers) {
  std::lock_guard run(g_run_mu);
  std::lock_guard lk(g_attached_mu);
  std::erase_if(*g_attached, [&](const auto& r) { return r.get() == closers; });
}

}  // namespace brask::server
