// hbase_gateway [--port N] [--record FILE] [--cell TABLE ROW COLUMN VALUE TS]...
// Serves the stand-in HBase Thrift gateway on 127.0.0.1 until SIGTERM or SIGINT. First prints
// "listening on 127.0.0.1:PORT"; --record appends one line per call to FILE; each --cell puts
// one version (TS in ms) before serving.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/hbase_gateway/hbase_gateway.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string record;
  struct Cell {
    std::string table, row, column, value;
    long long ts;
  };
  std::vector<Cell> cells;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (a == "--cell" && i + 5 < argc) {
      cells.push_back(
          {argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], std::atoll(argv[i + 5])});
      i += 5;
    } else {
      std::fprintf(stderr,
                   "usage: hbase_gateway [--port N] [--record FILE] "
                   "[--cell TABLE ROW COLUMN VALUE TS]...\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the gateway's threads inherit the mask
  peers::HbaseGateway gateway(port);
  if (!record.empty()) gateway.RecordTo(record);
  for (const auto& c : cells) gateway.SetCell(c.table, c.row, c.column, c.value, c.ts);
  std::printf("listening on 127.0.0.1:%d\n", gateway.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
