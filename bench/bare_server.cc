// bench_bare_server: the reference for the benchmark. A bare gRPC server over the same method
// ("/utils.BraskCall/call") and the same gRPC API as the framework server (the callback API),
// answering every call at once, on the task that received it, with an empty response that
// carries the request's handle. Nothing else runs in the process.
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
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "brask/utils/rpc.h"

namespace {

std::atomic<bool> g_stop{false};

class Bare final : public grpc::Service {
 public:
  Bare() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        brask::utils::kBraskCallMethod, grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<brask::utils::ReqData, brask::utils::ResData>(
               [](grpc::CallbackServerContext* ctx, const brask::utils::ReqData* req,
                  brask::utils::ResData* res) {
                 res->S.emplace();
                 if (req->S) res->S->H = req->S->H;
                 grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
                 r->Finish(grpc::Status::OK);
                 return r;
               }));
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
  brask::utils::RegisterBraskProto();
  builder.RegisterService(&impl);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::ofstream(argv[1]) << port << "\n";
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
