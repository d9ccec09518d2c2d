#pragma once
// tests/peers/slow_proxy/slow_proxy.h: a TCP stand-in in front of a real peer (s3rver) that can
// make the peer's answers slow. Requests always pass through unchanged; what the peer answers is
// passed on according to the mode in force when the connection was accepted:
//   kPass     as it comes;
//   kTrickle  the first line (for HTTP: the status line) at once, then one byte per interval;
//   kStall    nothing: the connection stays silent until the client gives up or Stop.
// Listens on 127.0.0.1 on a free port. Thread-safe; Stop (also run by the destructor) closes
// every connection and joins the threads, interrupting trickles and stalls.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace slow_proxy {

enum class Mode { kPass, kTrickle, kStall };

class SlowProxy {
 public:
  SlowProxy(std::string upstream_host, int upstream_port);
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;
  ~SlowProxy();

  base::Status Start();
  void Stop();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Applies to connections accepted from now on.
  void SetMode(Mode mode, std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Connections whose answer is being held back (trickled or stalled) right now.
  std::size_t held() const;
  // Waits (bounded) until at least n answers are held back.
  bool WaitForHeld(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Conn {
    int client = -1;
    int upstream = -1;
    std::thread up;    // client -> upstream
    std::thread down;  // upstream -> client
  };
  void AcceptLoop();
  void Serve(Conn* c, Mode mode, std::chrono::milliseconds interval);
  bool Pause(std::chrono::milliseconds d);  // false once stopping

  const std::string upstream_host_;
  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                // stopping_, held_; waits on mu_
  Mode mode_ = Mode::kPass;                   // guarded by mu_
  std::chrono::milliseconds interval_{1000};  // guarded by mu_
  std::list<Conn> conns_;                     // guarded by mu_
  std::size_t held_ = 0;                      // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
};

}  // namespace slow_proxy
