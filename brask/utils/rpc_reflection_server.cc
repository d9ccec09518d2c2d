// Test helper: serves both framework services and the standard server-reflection service on
// 127.0.0.1 (port chosen by the system), prints the port on a line of its own and serves until
// its standard input closes. Runs in its own process because the reflection-checking client
// carries its own copy of the reflection protocol.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "brask/utils/rpc.h"

namespace {

class NoCall final : public brask::utils::BraskCallServer {
 public:
  grpc::Status Call(grpc::ServerContext*, brask::utils::ReqData*, brask::utils::ResData*) override {
    return grpc::Status::OK;
  }
};

class NoCmd final : public brask::utils::ToolBoxServer {
 public:
  grpc::Status Cmdserver(grpc::ServerContext*, brask::utils::Request*,
                         brask::utils::Response*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  NoCall call;
  NoCmd cmd;
  auto call_service = brask::utils::RegisterBraskCallServer(builder, &call);
  auto cmd_service = brask::utils::RegisterToolBoxServer(builder, &cmd);
  auto server = builder.BuildAndStart();
  if (!server || port <= 0) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return 0;
}
