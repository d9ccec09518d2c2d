#pragma once
// What a test learns of the SDK's ZooKeeper sessions from the outside, without reaching into a
// handle: a relay in front of the test run's ZooKeeper that reads the server's answer to each
// connection request (the session's id and password go by in the clear) and that cuts its
// connections on demand (a test::TcpRelay in front of it). Which session owns an ephemeral node
// is told by the test's own handle (test/support/zk_admin.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/tcp_relay.h"
#include "test/support/zk_server.h"

namespace tarvel::testing {

// Clients connect to port(); every session the server grants through it is remembered with its
// password. Down() and Up() cut and restore the path as test::TcpRelay does.
class SessionRelay {
 public:
  SessionRelay() {
    (void)!::pipe2(wake_, O_CLOEXEC);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    front_.emplace(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~SessionRelay() {
    front_.reset();
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    for (Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(lfd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SessionRelay(const SessionRelay&) = delete;
  SessionRelay& operator=(const SessionRelay&) = delete;

  int port() const { return front_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  void Down() { front_->Down(); }
  void Up() { front_->Up(); }

  // The sessions granted so far (each once, in the order they came), with their passwords.
  std::vector<std::pair<std::int64_t, std::string>> Sessions() {
    std::lock_guard lk(mu_);
    return sessions_;
  }
  std::optional<std::string> Password(std::int64_t id) {
    std::lock_guard lk(mu_);
    for (const auto& [s, p] : sessions_)
      if (s == id) return p;
    return std::nullopt;
  }
  // The last session granted; 0 before the first.
  std::int64_t Latest() {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? 0 : sessions_.back().first;
  }

 private:
  struct Pair {
    int client;
    int server;
    std::string head;  // the server's first bytes until its connect answer is whole
    bool read = false;
  };
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  static std::uint64_t Be(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  // The connect answer: length, protocol version, time-out, session id, password length and
  // bytes. An expired session is answered with id 0 and time-out 0: not a grant.
  void Parse(Pair& p) {
    if (p.head.size() < 4) return;
    const std::size_t len = Be(p.head, 0, 4);
    if (p.head.size() < 4 + len) return;
    p.read = true;
    if (len < 20) return;
    const auto timeout = static_cast<std::int32_t>(Be(p.head, 8, 4));
    const auto id = static_cast<std::int64_t>(Be(p.head, 12, 8));
    const std::size_t plen = Be(p.head, 20, 4);
    if (id == 0 || timeout <= 0 || 24 + plen > 4 + len) return;
    std::lock_guard lk(mu_);
    for (const auto& [s, pw] : sessions_)
      if (s == id) return;
    sessions_.emplace_back(id, p.head.substr(24, plen));
  }
  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a = Loopback(::test::ZkPort());
          if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs_.push_back({c, s, {}});
          } else {
            ::close(c);
            ::close(s);
          }
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const std::size_t k = (i - 2) / 2;
        if (k >= pairs_.size()) break;
        Pair& p = pairs_[k];
        const bool from_server = fds[i].fd == p.server;
        const int to = from_server ? p.client : p.server;
        char buf[16384];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::close(p.client);
          ::close(p.server);
          pairs_.erase(pairs_.begin() + static_cast<long>(k));
          break;  // the poll set is stale now
        }
        if (from_server && !p.read) {
          p.head.append(buf, static_cast<std::size_t>(n));
          Parse(p);
        }
      }
    }
  }

  int wake_[2] = {-1, -1};
  int lfd_ = -1;
  std::vector<Pair> pairs_;  // relay thread only
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::string>> sessions_;  // guarded by mu_
  std::optional<::test::TcpRelay> front_;
  std::thread thread_;
};

}  // namespace tarvel::testing
