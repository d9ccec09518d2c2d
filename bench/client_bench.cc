// client_bench: the framework client's call path against a direct stub call, both to
// bench_bare_server in the same run.
//
//   client_bench [--calls N]
// Column "direct": one channel, one stub, "/utils.BraskCall/call" with a 1 s deadline.
// Column "client": Caller::Call through a Client (one address in "taddrs", log level warn,
// tracing off, the default pool of 3). The two alternate in blocks of 100 calls, the first 10 of
// each block not counted, so that both run with warm caches. Prints p50 and p99 per column, the
// ratio of the p50s, and the connections the server holds at the end (at most the pool size and
// the direct channel).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "brask/client/caller.h"
#include "brask/utils/rpc.h"
#include "test/support/child_process.h"
#include "tests/client_probe/svc_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;


double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  const std::string dir = std::filesystem::temp_directory_path() / ("client_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  test::ChildProcess::Options o;
  o.argv = {BENCH_BARE_SERVER, dir + "/port"};
  test::ChildProcess server(o);
  int port = 0;
  for (int i = 0; i < 5000 && port == 0; ++i) {
    std::ifstream(dir + "/port") >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (port == 0) {
    std::fprintf(stderr, "bench_bare_server did not start\n");
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  std::ofstream(dir + "/c.toml") << "[log]\nlevel = \"warn\"\nfile = \"" << dir << "/c.log\"\n"
                                 << "[trace]\nable = 0\n[bench]\nhost = \"127.0.0.1\"\n"
                                 << "taddrs = \"bare@" << addr << "\"\n";
  auto client = brask::client::NewClient("bench", 0, {brask::utils::WithCfgName(dir + "/c.toml")});
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.status().text().c_str());
    return 1;
  }
  auto caller = brask::client::NewCaller(*client);
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto stub = brask::utils::NewBraskCallClient(channel);

  auto direct = [&] {
    brask::utils::ReqData req;
    req.Op = "op";
    req.S.emplace();
    brask::utils::ResData res;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return stub->Call(&ctx, req, &res).ok();
  };
  auto through_client = [&] {
    auto req = brask::client::NewReq();
    return caller->Call("bare", "op", req, std::chrono::seconds(1)).err.ok();
  };
  std::vector<double> d_us, c_us;
  int failed = 0;
  for (int done = 0; done < calls; done += 100) {
    for (int col = 0; col < 2; ++col) {
      for (int i = 0; i < 100; ++i) {
        const auto t0 = Clock::now();
        const bool ok = col == 0 ? direct() : through_client();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!ok) ++failed;
        if (i >= 10) (col == 0 ? d_us : c_us).push_back(us);
      }
    }
  }
  const int conns = test::ServerConnections(addr);
  std::printf("calls per column: %zu (failed %d)\n", d_us.size(), failed);
  std::printf("%-8s %10s %10s\n", "column", "p50 us", "p99 us");
  std::printf("%-8s %10.1f %10.1f\n", "direct", Pct(d_us, 0.5), Pct(d_us, 0.99));
  std::printf("%-8s %10.1f %10.1f\n", "client", Pct(c_us, 0.5), Pct(c_us, 0.99));
  std::printf("client/direct p50: %.2f\n", Pct(c_us, 0.5) / Pct(d_us, 0.5));
  std::printf("server connections: %d (client pool %d + direct 1)\n", conns, 3);
  brask::client::DestroyClient(**client);
  server.Stop(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
