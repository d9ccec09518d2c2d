/*
 * Relays TCP connections to an upstream peer and delays the answers on request. An accept thread
 * pairs each client with an upstream connection and gives the pair two threads: one copies
 * requests, the other runs Serve, which passes, trickles or withholds the answer. mu_ guards the
 * mode, the connection list and the held count, and one condition variable wakes both trickling
 * threads and WaitForHeld. Descriptors in the list are only shut down while threads run and are
 * closed in Stop after the joins, so a descriptor number cannot be reused under a thread still
 * holding it.
 */
#include "tests/peers/slow_proxy/slow_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace slow_proxy {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished receiver into
// an error instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

ssize_t Recv(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Accepts numeric IPv4 addresses only, since inet_pton resolves no names; "localhost" gives -1.
int ConnectTo(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SlowProxy::SlowProxy(std::string upstream_host, int upstream_port)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {}

SlowProxy::~SlowProxy() { Stop(); }

base::Status SlowProxy::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::Status(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Status(std::string("listen: ") + std::strerror(errno));
  }
  // getsockname has replaced the requested port 0 with the real one. It is stored before the
  // accept thread starts.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return base::Status();
}

void SlowProxy::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown rather than close: it wakes the blocked accept4 while the descriptor stays reserved
    // until the thread is joined.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      ::shutdown(c.client, SHUT_RDWR);
      if (c.upstream >= 0) ::shutdown(c.upstream, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  // Joined without holding mu_, because the accept and Serve threads need that lock to finish.
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection can come now; the list is only read.
  for (auto& c : conns_) {
    if (c.up.joinable()) c.up.join();
    if (c.down.joinable()) c.down.join();
    ::close(c.client);
    if (c.upstream >= 0) ::close(c.upstream);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void SlowProxy::SetMode(Mode mode, std::chrono::milliseconds interval) {
  std::lock_guard lk(mu_);
  mode_ = mode;
  interval_ = interval;
}

std::size_t SlowProxy::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

bool SlowProxy::WaitForHeld(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return held_ >= n; });
}

bool SlowProxy::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The wait yields true when stopping_ ended it, so Pause returns true only after the full delay.
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void SlowProxy::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Connects before taking mu_, so a slow upstream does not block SetMode, held or Stop's first
    // step.
    const int up = ConnectTo(upstream_host_, upstream_port_);
    std::lock_guard lk(mu_);
    // Stop sets stopping_ under the same lock. Either it finds this connection in the list and
    // shuts it down, or the connection is dropped here.
    if (stopping_) {
      ::close(fd);
      if (up >= 0) ::close(up);
      return;
    }
    // A std::list keeps its elements in place, so the pointer given to Serve stays valid as more
    // connections arrive.
    Conn& c = conns_.emplace_back();
    c.client = fd;
    c.upstream = up;
    if (up < 0) {
      ::shutdown(fd, SHUT_RDWR);
      continue;
    }
    const Mode mode = mode_;
    const auto interval = interval_;
    // When the client finishes sending, only the write side upstream is closed, so the answer can
    // still come back.
    c.up = std::thread([fd, up] {
      char buf[65536];
      for (;;) {
        const ssize_t r = Recv(fd, buf, sizeof buf);
        if (r <= 0 || !SendAll(up, buf, static_cast<std::size_t>(r))) break;
      }
      ::shutdown(up, SHUT_WR);
    });
    c.down = std::thread([this, cp = &c, mode, interval] { Serve(cp, mode, interval); });
  }
}

void SlowProxy::Serve(Conn* c, Mode mode, std::chrono::milliseconds interval) {
  const bool hold = mode != Mode::kPass;
  if (hold) {
    std::lock_guard lk(mu_);
    // Counted before any answer byte is read, so WaitForHeld may return before the peer has
    // replied.
    ++held_;
  }
  if (hold) cv_.notify_all();
  char buf[65536];
  bool first_line_sent = false;
  for (;;) {
    if (mode == Mode::kStall) {
      // Hold everything back; notice only that the client went away (or Stop).
      pollfd p{c->client, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
      std::lock_guard lk(mu_);
      if (stopping_) break;
      continue;
    }
    const ssize_t r = Recv(c->upstream, buf, sizeof buf);
    if (r <= 0) break;
    if (mode == Mode::kPass) {
      if (!SendAll(c->client, buf, static_cast<std::size_t>(r))) break;
      continue;
    }
    std::size_t i = 0;
    bool ok = true;
    if (!first_line_sent) {
      const char* nl =
          static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(r)));
      if (nl) {
        // For a chunk "HTTP/1.1 200 OK\r\nAB" of 19 bytes, i becomes 17: those go out at once,
        // then A and B follow after one interval each.
        i = static_cast<std::size_t>(nl - buf) + 1;
        ok = SendAll(c->client, buf, i);
        first_line_sent = true;
      }
    }
    for (; ok && i < static_cast<std::size_t>(r); ++i) {
      ok = Pause(interval) && SendAll(c->client, buf + i, 1);
    }
    if (!ok) break;
  }
  ::shutdown(c->client, SHUT_RDWR);
  ::shutdown(c->upstream, SHUT_RDWR);
  // No notification is needed, as WaitForHeld waits only for the count to rise.
  if (hold) {
    std::lock_guard lk(mu_);
    --held_;
  }
}

}  // namespace slow_proxy
