#pragma once
// The addresses of the shared brask_testsvc processes (CTest fixture client_svcs), read from
// $CLIENT_SVC_DIR/addrs; empty when the fixture did not run.
#include <cstdlib>
#include <fstream>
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

}  // namespace test
