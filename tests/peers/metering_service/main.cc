// The stand-in metering message service as a program, for tests that start it as a process:
//   metering_service [-record FILE] [-fail-produce] [-close-after-call]
// prints "listening on 127.0.0.1:PORT" once it serves, and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tests/peers/metering_service/stand_in.h"

int main(int argc, char** argv) {
  metering_peer::StandIn::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-record") == 0 && i + 1 < argc) {
      options.record_path = argv[++i];
    } else if (std::strcmp(argv[i], "-fail-produce") == 0) {
      options.fail_produce = true;
    } else if (std::strcmp(argv[i], "-close-after-call") == 0) {
      options.close_after_call = true;
    } else {
      std::fprintf(stderr, "usage: %s [-record FILE] [-fail-produce] [-close-after-call]\n",
                   argv[0]);
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  metering_peer::StandIn server(options);
  if (base::Status s = server.Start(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.text().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
