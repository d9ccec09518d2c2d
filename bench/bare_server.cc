// bench_bare_server: the reference for the benchmark. A bare gRPC server over the same method
// ("/utils.BraskCall/call") and the same threading model as the framework server (the
// synchronous gRPC server with its own thread pool), answering every call at once with an
// empty response that carries the request's handle. Nothing else runs in the process.
//
//   bench_bare_server <port-file>   listens on 127.0.0.1, any free port, writes the port into
//                                   <port-file> and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "brask/utils/rpc.h"

namespace {

std::atomic<bool> g_stop{false};

class Bare final : public brask::utils::BraskCallServer {
 public:
  grpc::Status Call(grpc::ServerContext*, brask::utils::ReqData* req,
                    brask::utils::ResData* res) override {
    res->S.emplace();
    if (req->S) res->S->H = req->S->H;
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port-file>\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });
  Bare impl;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(4 << 20);
  builder.SetMaxSendMessageSize(4 << 20);
  auto svc = brask::utils::RegisterBraskCallServer(builder, &impl);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::ofstream(argv[1]) << port << "\n";
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
