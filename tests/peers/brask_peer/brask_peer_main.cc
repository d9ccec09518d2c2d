// brask_peer [-host H] [-port P] [-script file] [-record file] [-live file]
//            [-register <companion url> <project> <group> <service> <version>]:
// serves the scripted framework service until SIGTERM or SIGINT. Prints "port:<port>" on standard
// output once serving (and, with -register, once registered); with -record, the record lines of
// all calls are appended to the file when the peer stops; with -live, each record line is
// appended to that file as its call arrives. -register makes the peer's address a provider of
// <service> <version> through the discovery client (its ZooKeeper node ends with the process).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "pelkin/pelkin.h"
#include "tests/peers/brask_peer/brask_peer.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", script, record, live;
  std::string reg[5];  // companion url, project, group, service, version
  bool do_register = false;
  int port = 0;
  for (int i = 1; i < argc;) {
    std::string k = argv[i];
    if (k == "-register") {
      if (i + 5 >= argc) {
        std::fprintf(stderr,
                     "-register needs <companion url> <project> <group> <service> <version>\n");
        return 2;
      }
      for (int j = 0; j < 5; ++j) reg[j] = argv[i + 1 + j];
      do_register = true;
      i += 6;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    if (k == "-host")
      host = argv[i + 1];
    else if (k == "-port")
      port = std::atoi(argv[i + 1]);
    else if (k == "-script")
      script = argv[i + 1];
    else if (k == "-record")
      record = argv[i + 1];
    else if (k == "-live")
      live = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
    i += 2;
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
  auto live_out = std::make_shared<std::ofstream>();
  if (!live.empty()) {
    live_out->open(live, std::ios::app);
    peer.SetRecordSink([live_out](const std::string& line) {
      *live_out << line << "\n" << std::flush;
    });
  }
  std::shared_ptr<pelkin::PelkinManager> manager;
  if (do_register) {
    auto meta = std::make_shared<pelkin::common::ServiceMeteData>();
    meta->Project = reg[1];
    meta->Group = reg[2];
    meta->Service = reg[3];
    meta->Address = peer.addr();
    pelkin::common::BootConfig bc;
    bc.CompanionUrl = reg[0];
    bc.MeteData = meta;
    auto m = pelkin::NewPelkinWithLogger(bc, nullptr);
    if (!m.ok()) {
      std::fprintf(stderr, "register: %s\n", m.status().text().c_str());
      return 1;
    }
    manager = *m;
    if (base::Status st = manager->servicePelkin().RegisterServiceWithAddr(peer.addr(), reg[4]);
        !st.ok()) {
      std::fprintf(stderr, "register: %s\n", st.text().c_str());
      return 1;
    }
  }
  std::printf("port:%d\n", peer.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  if (manager) pelkin::DestroyPelkin(*manager);
  peer.Stop();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::app);
    for (const auto& line : peer.Calls()) out << line << "\n";
  }
  return 0;
}
