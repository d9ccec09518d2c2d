// The self health check: a gRPC client of the admin service.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>

#include "brask/server/admin.h"
#include "brask/server/std_lines.h"
#include "brask/utils/rpc.h"

namespace brask::server {

bool healthCheck(const std::string& target, std::chrono::steady_clock::time_point deadline) {
  // The server asks itself: a proxy named in the environment must not be in the way.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  auto connect_by = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
  if (!channel->WaitForConnected(connect_by)) {
    StdLine("did not connect: context deadline exceeded\n");
    return false;
  }
  auto stub = utils::NewToolBoxClient(channel);
  utils::Request req;
  req.Query = R"({"cmd":"health"})";
  req.Headers = R"({"method":"GET"})";
  utils::Response res;
  grpc::ClientContext ctx;
  // Bounded by the check's own deadline so that a stuck server cannot hold the start.
  auto left = deadline - std::chrono::steady_clock::now();
  ctx.set_deadline(std::chrono::system_clock::now() + std::max<std::chrono::steady_clock::duration>(
                                                          left, std::chrono::milliseconds(1)));
  if (!stub->Cmdserver(&ctx, req, &res).ok()) return false;
  std::string body = res.Body;
  std::transform(body.begin(), body.end(), body.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return body.find("err") == std::string::npos;
}

}  // namespace brask::server
