// loopback: the script sockets' test peer on 127.0.0.1 and ::1, TCP and UDP on one port.
//
//   loopback                 serves in the foreground; prints its port first
//   loopback start DIR       starts a server in the background; writes DIR/port (the port),
//                            DIR/closed_port (a TCP port held bound, never listening: connects
//                            there are refused), DIR/params (both as the script driver's
//                            params text "port=P,closed_port=C") and DIR/pid; prints the port
//   loopback stop DIR        stops that server
//
// UDP: every datagram is sent back to its sender. TCP: the first line names the mode:
//   "echo"     every later byte is sent back
//   "count"    each later line (up to "\n", NUL bytes included) is answered with its length
//              in decimal and "\n"
//   "slow"     as "count", but the peer reads at most 4 KiB per millisecond
//   "close"    the peer answers "bye" and closes the connection
//   "reset"    the peer resets the connection at once
//   "flood N"  the peer sends N bytes ('f') as fast as the client takes them, then resets
//   "send N"   the peer sends N bytes of the pattern (byte i of the stream is i % 251), then
//              closes the connection in order (the client sees the data, then the close)
//   "stream NAME"  the peer sends the pattern as fast as the client takes it until told to stop
//              (below), then closes in order; NAME names it for that (the latest of a name)
//   "ctl"      each later line "state NAME" is answered with the bytes the stream NAME has sent
//              so far, "stop NAME" the same after stopping it (what it had not yet sent is
//              dropped, so the answer is the stream's whole length); "-1" for no such stream
// An unknown mode is answered "?\n" and closed. A client that stops reading stops the peer's
// reading too (at most 1 MiB waits to go out per connection).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kOutLimit = 1 << 20;
constexpr size_t kSlowStep = 4096;

constexpr int kPatternPeriod = 251;

enum class Mode { kLine, kEcho, kCount, kSlow, kFlood, kClose, kSend, kStream, kCtl };

struct Conn {
  int fd = -1;
  Mode mode = Mode::kLine;
  std::string in;
  std::string out;
  long long flood_left = 0;  // flood and send: bytes still to make
  long long made = 0;        // send and stream: pattern bytes made so far
  long long sent = 0;        // send and stream: bytes the system took
  std::string name;          // stream
  bool close_after_out = false;
};

using Conns = std::vector<std::unique_ptr<Conn>>;

// The next piece of the pattern (at most 64 KiB, at most left bytes when left >= 0).
void MakePattern(Conn& c, long long left) {
  size_t n = 65536;
  if (left >= 0) n = static_cast<size_t>(std::min<long long>(left, 65536));
  c.out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    c.out[i] = static_cast<char>((c.made + static_cast<long long>(i)) % kPatternPeriod);
  }
  c.made += static_cast<long long>(n);
}

Conn* Stream(Conns& conns, const std::string& name) {
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    Conn& c = **it;
    if (c.fd >= 0 && c.mode == Mode::kStream && c.name == name) return &c;
  }
  return nullptr;
}

// A control line: "state NAME" or "stop NAME"; the answer line.
std::string Control(Conns& conns, const std::string& line) {
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  Conn* s = sp == std::string::npos ? nullptr : Stream(conns, line.substr(sp + 1));
  if (s == nullptr || (verb != "state" && verb != "stop")) return "-1\n";
  if (verb == "stop") {
    s->out.clear();  // never handed to the system: not part of the stream
    s->mode = Mode::kClose;
    s->close_after_out = true;
  }
  return std::to_string(s->sent) + "\n";
}

struct Listeners {
  std::vector<int> tcp;
  std::vector<int> udp;
  int held = -1;  // bound, not listening
  int port = 0;
  int closed_port = 0;
};

int Bound(int family, int type, int port) {
  const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || (type == SOCK_STREAM && port >= 0 && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// TCP and UDP on one port, on both loopback addresses; false when no port could be had.
bool Open(Listeners& l) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t4 = Bound(AF_INET, SOCK_STREAM, 0);
    if (t4 < 0) return false;
    const int port = PortOf(t4);
    const int t6 = Bound(AF_INET6, SOCK_STREAM, port);
    const int u4 = Bound(AF_INET, SOCK_DGRAM, port);
    const int u6 = Bound(AF_INET6, SOCK_DGRAM, port);
    if (t6 >= 0 && u4 >= 0 && u6 >= 0) {
      l.tcp = {t4, t6};
      l.udp = {u4, u6};
      l.port = port;
      // A TCP socket bound without listen(): the kernel refuses connections to its port.
      l.held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (l.held < 0 || bind(l.held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      l.closed_port = PortOf(l.held);
      return true;
    }
    for (int fd : {t4, t6, u4, u6}) {
      if (fd >= 0) close(fd);
    }
  }
  return false;
}

void Reset(int fd) {
  const linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

// Handles the input gathered so far; false when the connection is to end now (reset).
bool Consume(Conn& c, Conns& conns) {
  if (c.mode == Mode::kLine) {
    const size_t nl = c.in.find('\n');
    if (nl == std::string::npos && c.in.size() < 64) return true;
    std::string cmd = "echo";  // no mode line: the bytes are echoed
    if (nl != std::string::npos) {
      cmd = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
    }
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    if (cmd == "echo") {
      c.mode = Mode::kEcho;
    } else if (cmd == "count") {
      c.mode = Mode::kCount;
    } else if (cmd == "slow") {
      c.mode = Mode::kSlow;
    } else if (cmd == "close") {
      c.mode = Mode::kClose;
      c.out += "bye";
      c.close_after_out = true;
    } else if (cmd == "reset") {
      return false;
    } else if (cmd.rfind("flood ", 0) == 0) {
      c.mode = Mode::kFlood;
      c.flood_left = std::atoll(cmd.c_str() + 6);
    } else if (cmd.rfind("send ", 0) == 0) {
      c.mode = Mode::kSend;
      c.flood_left = std::atoll(cmd.c_str() + 5);
      c.close_after_out = true;
    } else if (cmd.rfind("stream ", 0) == 0) {
      c.mode = Mode::kStream;
      c.name = cmd.substr(7);
    } else if (cmd == "ctl") {
      c.mode = Mode::kCtl;
    } else {
      c.mode = Mode::kClose;
      c.out += "?\n";
      c.close_after_out = true;
    }
  }
  if (c.mode == Mode::kEcho) {
    c.out += c.in;
    c.in.clear();
  } else if (c.mode == Mode::kCount || c.mode == Mode::kSlow) {
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
      c.out += std::to_string(nl) + "\n";
      c.in.erase(0, nl + 1);
    }
  } else if (c.mode == Mode::kCtl) {
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.out += Control(conns, line);
    }
  } else {
    c.in.clear();  // close and flood ignore what follows
  }
  return true;
}

int Serve(Listeners& l) {
  signal(SIGPIPE, SIG_IGN);
  Conns conns;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : l.tcp) fds.push_back({fd, POLLIN, 0});
    for (int fd : l.udp) fds.push_back({fd, POLLIN, 0});
    bool slow = false;
    for (auto& c : conns) {
      short ev = 0;
      const bool reading = c->mode != Mode::kFlood && c->mode != Mode::kClose;
      if (reading && c->out.size() < kOutLimit) ev |= POLLIN;
      if (!c->out.empty() || c->flood_left > 0 || c->mode == Mode::kStream) ev |= POLLOUT;
      slow = slow || (c->mode == Mode::kSlow && (ev & POLLIN));
      fds.push_back({c->fd, ev, 0});
    }
    if (poll(fds.data(), fds.size(), slow ? 1 : -1) < 0 && errno != EINTR) return 1;
    size_t i = 0;
    for (int fd : l.tcp) {
      if (fds[i++].revents & POLLIN) {
        const int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd >= 0) {
          conns.push_back(std::make_unique<Conn>());
          conns.back()->fd = cfd;
        }
      }
    }
    for (int fd : l.udp) {
      if (fds[i++].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
    const size_t first_conn = i;
    for (size_t k = 0; k < conns.size() && first_conn + k < fds.size(); ++k) {
      Conn& c = *conns[k];
      const short re = fds[first_conn + k].revents;
      bool alive = true;
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        const size_t want = c.mode == Mode::kSlow ? kSlowStep : buf.size();
        const ssize_t n = recv(c.fd, buf.data(), want, 0);
        if (n > 0) {
          c.in.append(buf.data(), static_cast<size_t>(n));
          if (!Consume(c, conns)) {
            Reset(c.fd);
            c.fd = -1;
            alive = false;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          alive = false;
        }
      }
      if (alive && (re & POLLOUT)) {
        if (c.out.empty() && c.mode == Mode::kSend && c.flood_left > 0) {
          MakePattern(c, c.flood_left);
          c.flood_left -= static_cast<long long>(c.out.size());
        } else if (c.out.empty() && c.mode == Mode::kStream) {
          MakePattern(c, -1);
        } else if (c.out.empty() && c.flood_left > 0) {
          c.out.assign(static_cast<size_t>(std::min<long long>(c.flood_left, 65536)), 'f');
          c.flood_left -= static_cast<long long>(c.out.size());
        }
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.out.erase(0, static_cast<size_t>(n));
          c.sent += n;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) alive = false;
        if (alive && c.out.empty() && c.mode == Mode::kFlood && c.flood_left <= 0) {
          Reset(c.fd);
          c.fd = -1;
          alive = false;
        }
      }
      if (alive && c.close_after_out && c.out.empty() && c.flood_left <= 0) alive = false;
      if (!alive) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  }
}

int Start(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  Listeners l;
  if (!Open(l)) {
    std::fprintf(stderr, "loopback: no port\n");
    return 1;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    setsid();
    // Let go of the starter's output, so that whoever waits for it is not held up.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
    _exit(Serve(l));
  }
  std::ofstream(dir + "/pid") << pid << "\n";
  std::ofstream(dir + "/closed_port") << l.closed_port << "\n";
  std::ofstream(dir + "/params") << "port=" << l.port << ",closed_port=" << l.closed_port << "\n";
  std::ofstream(dir + "/port") << l.port << "\n";
  std::printf("%d\n", l.port);
  return 0;
}

int Stop(const std::string& dir) {
  std::ifstream in(dir + "/pid");
  pid_t pid = 0;
  if (in >> pid && pid > 0) kill(pid, SIGTERM);
  std::remove((dir + "/pid").c_str());
  std::remove((dir + "/port").c_str());
  std::remove((dir + "/closed_port").c_str());
  std::remove((dir + "/params").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    Listeners l;
    if (!Open(l)) return 1;
    std::printf("%d\n", l.port);
    std::fflush(stdout);
    return Serve(l);
  }
  if (cmd == "start" && argc == 3) return Start(argv[2]);
  if (cmd == "stop" && argc == 3) return Stop(argv[2]);
  std::fprintf(stderr, "usage: loopback [start DIR | stop DIR]\n");
  return 2;
}
