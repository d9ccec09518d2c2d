#pragma once
// Profiling HTTP server: the usual profiling endpoints under "/debug/pprof/", backed by
// gperftools.
//   /debug/pprof/            index page listing the endpoints
//   /debug/pprof/cmdline     the process's command line, arguments separated by NUL bytes
//   /debug/pprof/profile     CPU profile over ?seconds=N (default 30), gperftools CPU format
//   /debug/pprof/heap        sampled heap profile of tcmalloc (also /allocs); needs
//                            TCMALLOC_SAMPLE_PARAMETER in the environment at process start.
//                            In sanitizer builds tcmalloc is not linked and the answer is
//                            501 "heap profile not available in this build".
//   /debug/pprof/symbol      GET: "num_symbols: 1"; POST "0xADDR+0xADDR…": "0xADDR name" lines
// Any other name under /debug/pprof/ answers 404 "Unknown profile".
//
// Thread-safety: Start/Stop/port from one owner thread; handlers run on the server's own
// threads. Start blocks only to bind; Stop wakes a running CPU profile at once and blocks until
// the serving task has ended. Only one CPU profile runs at a time per process (gperftools has
// one profiler); a second request answers 500 at once.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/status.h"

namespace httplib {
class Server;
}

namespace vemor::conf {

class PprofServer {
 public:
  // `clock` times CPU profiles; not owned, outlives the server.
  explicit PprofServer(base::Clock& clock = base::Clock::Real());
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;
  ~PprofServer();  // Stop()

  // Binds host:port (port 0: any free port) and serves on a task of its own. A bind failure
  // is returned ("listen tcp <host>:<port>: bind: <reason>") and nothing runs. When serving
  // ends for another reason than Stop, the task writes one line to standard error: the date and
  // time, a blank and the error.
  base::Status Start(const std::string& host, int port);
  // Idempotent.
  void Stop();
  int port() const { return port_; }  // the bound port; 0 before Start

 private:
  void Serve();

  base::Clock& clock_;
  std::unique_ptr<httplib::Server> srv_;
  std::stop_source stop_;  // wakes CPU profiles that are sleeping
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};  // the serving task has returned
  std::mutex done_mu_;
  std::condition_variable done_cv_;  // signalled with done_ (under done_mu_)
  std::string where_;                // "host:port" for messages
  int port_ = 0;
  std::thread task_;
};

// Writes "YYYY/MM/DD HH:MM:SS <text>" as one line to standard error (local time).
void LogStderr(const std::string& text);

}  // namespace vemor::conf
