#pragma once
// brask/server/listener.h: the server's listening TCP socket and its accept loop.
//
// NewListener makes the socket before the gRPC server exists, so that the bound port is known
// to the toolbox first. With reuse on, SO_REUSEADDR and SO_REUSEPORT are set (several
// processes may listen on one address and port) and the backlog is MaxListenerBacklog();
// otherwise an ordinary listener is made (SO_REUSEADDR only, as usual for servers).
// The descriptor is close-on-exec.
//
// gRPC cannot take a listening socket, only connected ones: AcceptLoop() accepts until
// Stop() and hands each connection to a callback (the server gives it to gRPC).
//
// Thread-safety: AcceptLoop runs on one task; Stop() may be called from any task, any number
// of times, and makes AcceptLoop return. The Listener owns its descriptor.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace brask::server {

// The backlog of reusable-port listeners, read from the given file (the system's somaxconn):
// 128 when unreadable, not a number or 0; at most 65535.
int MaxListenerBacklog(const std::string& path = "/proc/sys/net/core/somaxconn");

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  // The bound address as "ip:port" ("[ip6]:port" for IPv6).
  const std::string& addr() const { return addr_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

  // Accepts connections and calls on_conn(fd) for each; on_conn owns the descriptor.
  // Returns success after Stop(), or the error that ended accepting.
  base::Status AcceptLoop(const std::function<void(int)>& on_conn);
  // Makes AcceptLoop return and stops accepting; the socket is closed.
  void Stop();

 private:
  friend base::Result<std::unique_ptr<Listener>> NewListener(long long reuse,
                                                             const std::string& address);
  Listener() = default;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes AcceptLoop
  std::atomic<bool> stopped_{false};
  std::string addr_, ip_;
  int port_ = 0;
};

// address: "host:port", an IPv6 host in brackets; an empty host binds every address.
// reuse != 0 asks for address and port reuse. Errors carry the system's text.
base::Result<std::unique_ptr<Listener>> NewListener(long long reuse, const std::string& address);

}  // namespace brask::server
