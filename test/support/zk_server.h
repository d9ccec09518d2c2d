#pragma once
// The address of the test ZooKeeper that the CTest fixture started: its port is in
// "$PELKIN_ZK_DIR/port" (port 0, which nothing answers, when the variable is unset).
#include <cstdlib>
#include <fstream>
#include <string>

namespace test {

inline int ZkPort() {
  const char* dir = std::getenv("PELKIN_ZK_DIR");
  int port = 0;
  if (dir) std::ifstream(std::string(dir) + "/port") >> port;
  return port;
}

inline std::string ZkServers() { return "127.0.0.1:" + std::to_string(ZkPort()); }

}  // namespace test
