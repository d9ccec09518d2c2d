#pragma once
// The addresses of the shared brask_testsvc processes (CTest fixture client_svcs), read from
// $CLIENT_SVC_DIR/addrs (empty when the fixture did not run), and the count of connections a
// local server holds, for the client's tests and benchmark.
#include <cstdlib>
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

// TCP connections in state ESTABLISHED whose local port is the port of "ip:port", over IPv4 and
// IPv6 sockets of this network namespace: the server side of the connections to that address.
inline int ServerConnections(const std::string& addr) {
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      const std::size_t colon = local.rfind(':');
      if (st == "01" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        ++n;
    }
  }
  return n;
}

}  // namespace test
