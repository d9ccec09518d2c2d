#pragma once
// The addresses of the shared brask_testsvc processes (CTest fixture client_svcs), read from
// $CLIENT_SVC_DIR/addrs (empty when the fixture did not run), and the count of connections a
// local server holds, for the client's tests and benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace test
