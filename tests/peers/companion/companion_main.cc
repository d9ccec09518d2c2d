// companion_stand_in: the companion stand-in as a program, for end-to-end tests.
//   companion_stand_in <port file> <zk servers, comma-separated> <config root> <service root>
//                      <zk node path>
// Serves on a free loopback port, writes the port into <port file> (whole, then renamed), and
// prints each request it receives as one JSON line {"method","target","content_type","body"} on
// standard output. Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/peers/companion/companion_server.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <port file> <zk servers> <config root> <service root> <zk node path>\n",
                 argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask

  std::vector<std::string> addrs;
  std::stringstream ss(argv[2]);
  for (std::string a; std::getline(ss, a, ',');) addrs.push_back(a);

  peers::companion::CompanionServer server;
  server.SetAnswer(peers::companion::kStorageInfoPath,
                   {200, peers::companion::StorageInfoBody(addrs, argv[3], argv[4], argv[5]), {}});
  std::mutex out_mu;
  server.SetRecordSink([&](const peers::companion::Record& r) {
    nlohmann::ordered_json j = {{"method", r.method},
                                {"target", r.target},
                                {"content_type", r.content_type},
                                {"body", r.body}};
    std::lock_guard lk(out_mu);
    std::cout << j.dump() << std::endl;
  });
  if (!server.Start()) {
    std::fprintf(stderr, "cannot bind a loopback port\n");
    return 1;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  std::ofstream(tmp) << server.port() << "\n";
  std::rename(tmp.c_str(), argv[1]);

  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
