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
// Rows "rr16" and "chash16": Caller::Call over "taddrs" of 16 addresses (127.0.0.1 to
// 127.0.0.16, one brask_peer process listening on all of them), round robin against consistent
// hashing with a fixed key, alternating in the same way; the ratio of their p50s.
// Rows "protected" and "plain": CallWrapper through a closed breaker (a fallback configured)
// against Call to the bare server, alternating; row "refused": CallWrapper to a pair whose
// breaker is open (its service has no address), each refusal answered by the fallback.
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
  const std::string dir =
      std::filesystem::temp_directory_path() / ("client_bench_" + std::to_string(getpid()));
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

  namespace bc = brask::client;
  auto fallback = [](const bc::CallContext&, const base::Status&, const std::string&,
                     const std::string&, brask::utils::Req&) {
    return bc::CallResult{brask::utils::Res(), 7777, base::Status()};
  };
  (void)(*client)->ConfigureHystrix(
      "bare", "op", {bc::WithErrorFallback(fallback), bc::WithMaxConcurrentRequests(100)});
  std::vector<double> prot_us, plain_us;
  for (int done = 0; done < calls; done += 100) {
    for (int col = 0; col < 2; ++col) {
      for (int i = 0; i < 100; ++i) {
        auto req = brask::client::NewReq();
        const auto t0 = Clock::now();
        const auto r = col == 0 ? caller->CallWrapper("bare", "op", req, std::chrono::seconds(1))
                                : caller->Call("bare", "op", req, std::chrono::seconds(1));
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!r.err.ok() || r.code != 0) ++failed;
        if (i >= 10) (col == 0 ? prot_us : plain_us).push_back(us);
      }
    }
  }
  (void)(*client)->ConfigureHystrix(
      "nobody", "op",
      {bc::WithErrorFallback(fallback), bc::WithRequestVolumeThreshold(1),
       bc::WithErrorPercentThreshold(1)});
  for (int i = 0; i < 3; ++i) {  // fails (no address), then opens
    auto req = brask::client::NewReq();
    caller->CallWrapper("nobody", "op", req, std::chrono::seconds(1));
  }
  std::vector<double> refused_us;
  for (int i = 0; i < calls; ++i) {
    auto req = brask::client::NewReq();
    const auto t0 = Clock::now();
    caller->CallWrapper("nobody", "op", req, std::chrono::seconds(1));
    refused_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  // Sixteen addresses of one brask_peer process.
  test::ChildProcess::Options po;
  po.argv = {BENCH_BRASK_PEER, "-host", "0.0.0.0"};
  po.stdout_path = dir + "/peer.txt";
  test::ChildProcess peer(po);
  int peer_port = 0;
  for (int i = 0; i < 5000 && peer_port == 0; ++i) {
    std::ifstream in(dir + "/peer.txt");
    std::string line;
    if (std::getline(in, line) && line.rfind("port:", 0) == 0)
      peer_port = std::stoi(line.substr(5));
    if (peer_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (peer_port == 0) {
    std::fprintf(stderr, "brask_peer did not start\n");
    return 1;
  }
  std::string sixteen;
  for (int i = 1; i <= 16; ++i)
    sixteen +=
        (i > 1 ? ";" : "") + ("127.0.0." + std::to_string(i)) + ":" + std::to_string(peer_port);
  auto make16 = [&](const std::string& name, int mode) {
    std::ofstream(dir + "/" + name + ".toml")
        << "[log]\nlevel = \"warn\"\nfile = \"" << dir << "/" << name << ".log\"\n"
        << "[trace]\nable = 0\n[" << name << "]\nhost = \"127.0.0.100\"\nlb-mode = " << mode
        << "\ntaddrs = \"peer16@" << sixteen << "\"\n";
    return brask::client::NewClient(name, 0,
                                    {brask::utils::WithCfgName(dir + "/" + name + ".toml")});
  };
  auto rr16 = make16("rr16", 0);
  auto ch16 = make16("ch16", 3);
  if (!rr16.ok() || !ch16.ok()) {
    std::fprintf(stderr, "%s%s\n", rr16.status().text().c_str(), ch16.status().text().c_str());
    return 1;
  }
  auto rr_caller = brask::client::NewCaller(*rr16);
  auto ch_caller = brask::client::NewCaller(*ch16);
  ch_caller->WithHashKey("app-1");
  std::vector<double> rr_us, ch_us;
  for (int done = 0; done < calls; done += 100) {
    for (int col = 0; col < 2; ++col) {
      auto& caller = col == 0 ? rr_caller : ch_caller;
      for (int i = 0; i < 100; ++i) {
        auto req = brask::client::NewReq();
        const auto t0 = Clock::now();
        const bool ok = caller->Call("peer16", "op", req, std::chrono::seconds(1)).err.ok();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!ok) ++failed;
        if (i >= 10) (col == 0 ? rr_us : ch_us).push_back(us);
      }
    }
  }
  std::printf("calls per column: %zu (failed %d)\n", d_us.size(), failed);
  std::printf("%-8s %10s %10s\n", "column", "p50 us", "p99 us");
  std::printf("%-8s %10.1f %10.1f\n", "direct", Pct(d_us, 0.5), Pct(d_us, 0.99));
  std::printf("%-8s %10.1f %10.1f\n", "client", Pct(c_us, 0.5), Pct(c_us, 0.99));
  std::printf("client/direct p50: %.2f\n", Pct(c_us, 0.5) / Pct(d_us, 0.5));
  std::printf("server connections: %d (client pool %d + direct 1)\n", conns, 3);
  std::printf("%-8s %10.1f %10.1f\n", "protected", Pct(prot_us, 0.5), Pct(prot_us, 0.99));
  std::printf("%-8s %10.1f %10.1f\n", "plain", Pct(plain_us, 0.5), Pct(plain_us, 0.99));
  std::printf("protected/plain p50: %.2f\n", Pct(prot_us, 0.5) / Pct(plain_us, 0.5));
  std::printf("%-8s %10.2f %10.2f\n", "refused", Pct(refused_us, 0.5), Pct(refused_us, 0.99));
  std::printf("refused/protected p50: %.3f\n", Pct(refused_us, 0.5) / Pct(prot_us, 0.5));
  std::printf("%-8s %10.1f %10.1f\n", "rr16", Pct(rr_us, 0.5), Pct(rr_us, 0.99));
  std::printf("%-8s %10.1f %10.1f\n", "chash16", Pct(ch_us, 0.5), Pct(ch_us, 0.99));
  std::printf("chash16/rr16 p50: %.2f\n", Pct(ch_us, 0.5) / Pct(rr_us, 0.5));
  brask::client::DestroyClient(**rr16);
  brask::client::DestroyClient(**ch16);
  peer.Stop(std::chrono::seconds(2));
  brask::client::DestroyClient(**client);
  server.Stop(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
