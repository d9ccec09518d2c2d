#pragma once
// A loopback TCP relay in front of a server, for outages on demand: Down() cuts every relayed
// connection and stops listening (new connections are refused), as a killed server; Freeze()
// keeps the connections open but relays nothing more, as a stopped (SIGSTOP) server; Up() listens
// again on the same port and relays again. All socket work happens on the relay's own thread. Its
// descriptors are closed on exec: a program the test starts must not keep the relay's port open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace test {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_(target_port) {
    (void)!::pipe2(wake_, O_CLOEXEC);
    Listen();
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpRelay() {
    Command(kQuit);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  void Down() { Command(kDown); }
  void Up() { Command(kUp); }
  void Freeze() { Command(kFreeze); }

 private:
  enum Cmd { kNone, kDown, kUp, kFreeze, kQuit };

  void Listen() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int Connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Sends a command to the relay thread and waits until it was carried out.
  void Command(Cmd c) {
    std::unique_lock lk(mu_);
    cmd_ = c;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    cv_.wait(lk, [&] { return cmd_ == kNone; });
  }
  void CloseAll() {
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }
  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (lfd_ >= 0) fds.push_back({lfd_, POLLIN, 0});
      const size_t first_pair = fds.size();
      for (auto& [a, b] : pairs_) {
        if (frozen_) break;
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char b;
        (void)!::read(wake_[0], &b, 1);
        std::lock_guard lk(mu_);
        const Cmd c = cmd_;
        if (c == kDown || c == kQuit) {
          CloseAll();
          if (lfd_ >= 0) ::close(lfd_);
          lfd_ = -1;
        } else if (c == kUp && lfd_ < 0) {
          Listen();
        }
        frozen_ = c == kFreeze;
        cmd_ = kNone;
        cv_.notify_all();
        if (c == kQuit) return;
        continue;
      }
      if (lfd_ >= 0 && fds[1].revents) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int t = Connect();
          if (t < 0)
            ::close(c);
          else
            pairs_.emplace_back(c, t);
        }
      }
      for (size_t i = first_pair; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const size_t p = (i - first_pair) / 2;
        if (p >= pairs_.size()) break;
        auto [a, b] = pairs_[p];
        const int from = fds[i].fd, to = from == a ? b : a;
        char buf[16384];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::close(a);
          ::close(b);
          pairs_.erase(pairs_.begin() + static_cast<long>(p));
          break;  // the poll set is stale now
        }
      }
    }
  }

  const int target_;
  int port_ = 0;                            // kept across Down/Up
  int lfd_ = -1;                            // relay thread only (and the constructor)
  bool frozen_ = false;                     // relay thread only
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  Cmd cmd_ = kNone;  // guarded by mu_
  std::thread thread_;
};

}  // namespace test
