#pragma once
// The addresses of the shared brask_testsvc processes (CTest fixture client_svcs), read from
// $CLIENT_SVC_DIR/addrs (empty when the fixture did not run), the count of connections a
// local server holds, and a port that counts the connects it gets, for the client's tests,
// probes and benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test {

inline std::vector<std::string> FixtureSvcAddrs() {
  std::vector<std::string> out;
  const char* dir = std::getenv("CLIENT_SVC_DIR");
  if (!dir) return out;
  std::ifstream in(std::string(dir) + "/addrs");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The local address of a socket as /proc/net/tcp{,6} print it: each 32-bit word of the address
// as the host reads it, in hex, then the port. IPv4 addresses appear in the IPv6 table mapped
// (::ffff:a.b.c.d). Empty when addr is not "ip:port" or "[ip6]:port".
inline std::vector<std::string> ProcNetLocal(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {};
  std::string ip = addr.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  const int port = std::atoi(addr.c_str() + colon + 1);
  char tail[8];
  std::snprintf(tail, sizeof tail, ":%04X", port);
  auto words = [](const uint32_t* w, int n) {
    std::string out;
    char buf[9];
    for (int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%08X", w[i]);
      out += buf;
    }
    return out;
  };
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const std::string w = words(&v4.s_addr, 1) + tail;
    return {w, "0000000000000000FFFF0000" + w};
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    uint32_t w[4];
    std::memcpy(w, &v6, sizeof w);
    return {words(w, 4) + tail};
  }
  return {};
}

// TCP connections in state ESTABLISHED whose local address is "ip:port", over IPv4 and IPv6
// sockets of this network namespace: the server side of the connections to that address. The
// whole address counts, not the port alone: a server of another test may listen on the same
// port at another loopback address.
inline int ServerConnections(const std::string& addr) {
  const std::vector<std::string> want = ProcNetLocal(addr);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      if (st == "01" && std::find(want.begin(), want.end(), local) != want.end()) ++n;
    }
  }
  return n;
}

// A loopback TCP port (0: a free one) that accepts connections and closes them at once, counting
// them: a provider that is down, its port taken by nothing that speaks.
class CountingPort {
 public:
  explicit CountingPort(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 512) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        n_.fetch_add(1);
        close(c);
      }
    });
  }
  ~CountingPort() {
    task_.request_stop();
    task_.join();
    close(fd_);
  }
  CountingPort(const CountingPort&) = delete;
  CountingPort& operator=(const CountingPort&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  long count() const { return n_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::atomic<long> n_{0};
  std::jthread task_;
};

}  // namespace test
