// brask_peer [-host H] [-port P] [-script file] [-record file]: serves the scripted framework
// service until SIGTERM or SIGINT. Prints "port:<port>" on standard output once serving; with
// -record, the record lines of all calls are appended to the file when the peer stops.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/peers/brask_peer/brask_peer.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", script, record;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-host") host = argv[i + 1];
    else if (k == "-port") port = std::atoi(argv[i + 1]);
    else if (k == "-script") script = argv[i + 1];
    else if (k == "-record") record = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before gRPC starts its threads
  peers::BraskPeer peer(host, port);
  if (!peer.ok()) {
    std::fprintf(stderr, "can't listen %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!script.empty()) {
    std::ifstream in(script);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!peers::LoadScript(text, peer)) {
      std::fprintf(stderr, "bad script %s\n", script.c_str());
      return 1;
    }
  }
  std::printf("port:%d\n", peer.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  peer.Stop();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::app);
    for (const auto& line : peer.Calls()) out << line << "\n";
  }
  return 0;
}
