/*
 * Turns a "host:port" text into a bound, listening TCP socket and feeds its connections to a
 * callback. NewListener parses the address, resolves the host, binds, and reads the real port back
 * before it returns a Listener that owns the socket and an eventfd. AcceptLoop polls both
 * descriptors, so that Stop can end a wait that has no timeout by writing to the eventfd. The loop
 * closes the listening socket on its way out and the destructor closes it otherwise, so a running
 * loop must have returned before the Listener is destroyed.
 */
#include "brask/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace brask::server {
namespace {

base::Status Errno(const std::string& what) {
  return base::Status(what + ": " + std::strerror(errno));
}

// Splits "host:port" / "[v6]:port".
base::Status SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80", and the
  // brackets are cut off below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return base::Status("address " + address + ": missing port in address");
  std::string h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return base::Status("address " + address + ": missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    // An IPv6 host without brackets is ambiguous: "1:2:3:80" would leave "1:2:3" as the host, so
    // it is refused.
    return base::Status("address " + address + ": too many colons in address");
  }
  *host = h;
  *port = address.substr(colon + 1);
  return base::Status();
}

std::string SockaddrIp(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  }
  return buf;
}

}  // namespace

int MaxListenerBacklog(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 128;
  std::string line;
  if (!std::getline(in, line) || in.eof()) return 128;  // no complete line
  std::size_t b = line.find_first_not_of(" \t\r\v\f");
  if (b == std::string::npos) return 128;
  // Only the first field counts: for "  512  7" b is 2 and e is 5, which leaves "512".
  std::size_t e = line.find_first_of(" \t\r\v\f", b);
  std::string field = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  long long n = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // A number too large for long long fails in from_chars and gives 128, not the 65535 cap;
  // trailing characters, as in "12x", give 128 too.
  if (ec != std::errc() || p != field.data() + field.size() || n == 0) return 128;
  if (n > 65535) return 65535;
  return static_cast<int>(n);
}

base::Result<std::unique_ptr<Listener>> NewListener(long long reuse, const std::string& address) {
  // Read once per process, on the first call; later changes of the system setting are not seen.
  static const int kBacklog = MaxListenerBacklog();
  std::string host, port;
  if (base::Status st = SplitHostPort(address, &host, &port); !st.ok()) return st;

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service is passed, so the answers carry no port; it is filled in after the port text has
    // been checked.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      // EAI_SYSTEM means that the real reason is in errno; other codes have their own texts.
      std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      if (res) freeaddrinfo(res);
      return base::Status("lookup " + host + ": " + text);
    }
    // An IPv4 answer (or an IPv4-mapped IPv6 one) gives an IPv4 socket.
    const addrinfo* pick = res;
    // The first IPv4 answer is taken even if IPv6 answers come before it; without one, the first
    // answer stays.
    for (const addrinfo* p = res; p; p = p->ai_next)
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    // pick points into the list, so the address is copied out before the list is freed.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        std::memcpy(&a4.sin_addr, &a6->sin6_addr.s6_addr[12], 4);
        std::memset(&ss, 0, sizeof ss);
        std::memcpy(&ss, &a4, sizeof a4);
        len = sizeof a4;
      }
    }
  }
  int port_num = 0;
  {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    // The whole text must be a number: "x", "80x" and an empty port fail here, as does 70000. Port
    // 0 passes and lets the system choose one.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || port_num < 0 ||
        port_num > 65535)
      return base::Status("address " + address + ": invalid port");
  }
  if (ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port_num));
  else
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port_num));

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errno("socket");
  auto fail = [fd](const std::string& what) {
    // The error text is taken before close, which may overwrite errno.
    base::Status st = Errno(what);
    close(fd);
    return st;
  };
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (reuse != 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail("setsockopt");
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  if (listen(fd, reuse != 0 ? kBacklog : SOMAXCONN) != 0) return fail("listen");

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With port 0 only the bound socket knows the port, so address and port are read back from it.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return fail("getsockname");
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");

  // The constructor is private and open to this friend function only, which rules out
  // std::make_unique.
  auto l = std::unique_ptr<Listener>(new Listener());
  l->fd_ = fd;
  l->wake_fd_ = wake;
  l->ip_ = SockaddrIp(bound, &l->port_);
  l->addr_ =
      (bound.ss_family == AF_INET6 ? "[" + l->ip_ + "]" : l->ip_) + ":" + std::to_string(l->port_);
  return l;
}

Listener::~Listener() {
  Stop();
  if (fd_ >= 0) close(fd_);  // AcceptLoop never ran
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Listener::Stop() {
  // Only the first call writes to the eventfd. The flag is set before the wake-up, so the loop
  // sees it even if it was not yet waiting.
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  // An eventfd takes writes of eight bytes. Nothing reads the count back, so the descriptor stays
  // readable and a poll that starts later returns at once.
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

base::Status Listener::AcceptLoop(const std::function<void(int)>& on_conn) {
  base::Status result;
  while (!stopped_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Errno("poll");
      break;
    }
    // Stopping comes before accepting: a connection that is ready at the same moment is not taken.
    if (fds[1].revents != 0 || stopped_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        result = base::Status("accept tcp " + addr_ + ": listener failed");
        break;
      }
      continue;
    }
    int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      // These errors concern an interrupted call or a single connection, not the listening socket,
      // so accepting goes on.
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little, as a busy server must not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      errno = e;
      result = Errno("accept tcp " + addr_);
      break;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The callback runs on the accepting thread, so the next connection waits until it returns.
    on_conn(c);
  }
  // Also set when an error ended the loop, which turns a later Stop into a no-op.
  stopped_.store(true);
  if (fd_ >= 0) {
    close(fd_);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // descriptor.
    fd_ = -1;
  }
  return result;
}

}  // namespace brask::server
