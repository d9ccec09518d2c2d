#pragma once
// gRPC side of the wire messages: the unary services "/utils.BraskCall/call" (ReqData -> ResData)
// and "/utils.ToolBox/cmdserver" (Request -> Response), their client stubs and the server-side
// registration, all over our own codec (grpc::SerializationTraits below), and the registration of
// the schema "brask.proto" with the protobuf runtime so that the standard server-reflection
// service describes both services.
//
// Include this header only where gRPC is used (it pulls in gRPC headers); link brask::rpc.
// Thread-safety: stubs are safe for concurrent calls (as grpc::Channel is); service objects are
// called by many gRPC tasks at once, so implementations must be thread-safe. Client calls block
// until the call ends or its deadline (set on the ClientContext) passes.
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "brask/utils/messages.h"

namespace brask::utils {

inline constexpr char kBraskCallMethod[] = "/utils.BraskCall/call";
inline constexpr char kToolBoxMethod[] = "/utils.ToolBox/cmdserver";

// Client of "utils.BraskCall". Call options (deadline, metadata) are set on the context.
class BraskCallClient {
 public:
  virtual ~BraskCallClient() = default;
  // Invokes "/utils.BraskCall/call". On failure *res is left as decoded so far and the
  // transport's status is returned unchanged.
  virtual grpc::Status Call(grpc::ClientContext* ctx, const ReqData& req, ResData* res) = 0;
};
std::unique_ptr<BraskCallClient> NewBraskCallClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Client of "utils.ToolBox".
class ToolBoxClient {
 public:
  virtual ~ToolBoxClient() = default;
  virtual grpc::Status Cmdserver(grpc::ClientContext* ctx, const Request& req, Response* res) = 0;
};
std::unique_ptr<ToolBoxClient> NewToolBoxClient(std::shared_ptr<grpc::ChannelInterface> conn);

// Server side of "utils.BraskCall", implemented by the framework server. `req` is the decoded
// request, owned by the transport for the duration of the call; the implementation may change it
// in place (for example give it a session). It fills *res, which the transport then encodes. A
// request that does not decode never reaches Call: the call fails with the decode error's text.
class BraskCallServer {
 public:
  virtual ~BraskCallServer() = default;
  virtual grpc::Status Call(grpc::ServerContext* ctx, ReqData* req, ResData* res) = 0;
};

// Server side of "utils.ToolBox", implemented by the admin command service.
class ToolBoxServer {
 public:
  virtual ~ToolBoxServer() = default;
  virtual grpc::Status Cmdserver(grpc::ServerContext* ctx, Request* req, Response* res) = 0;
};

// Adds the service to the builder. The returned service object must outlive the built server;
// `impl` is not owned and must outlive it too. Also makes sure that "brask.proto" is registered.
[[nodiscard]] std::unique_ptr<grpc::Service> RegisterBraskCallServer(grpc::ServerBuilder& builder,
                                                                     BraskCallServer* impl);
[[nodiscard]] std::unique_ptr<grpc::Service> RegisterToolBoxServer(grpc::ServerBuilder& builder,
                                                                   ToolBoxServer* impl);
// The service objects alone, for callers that register them themselves.
std::unique_ptr<grpc::Service> NewBraskCallService(BraskCallServer* impl);
std::unique_ptr<grpc::Service> NewToolBoxService(ToolBoxServer* impl);

// Registers "brask.proto" and its six messages with the protobuf runtime's generated pool (done
// at most once; every function above calls it). Returns the serialized FileDescriptorProto.
const std::string& RegisterBraskProto();

}  // namespace brask::utils

namespace grpc {

// Our own codec for the four call messages. A decode failure becomes an INTERNAL status whose
// message is the decoder's text.
template <>
class SerializationTraits<brask::utils::ReqData, void> {
 public:
  static Status Serialize(const brask::utils::ReqData& msg, ByteBuffer* bb, bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, brask::utils::ReqData* msg);
};
template <>
class SerializationTraits<brask::utils::ResData, void> {
 public:
  static Status Serialize(const brask::utils::ResData& msg, ByteBuffer* bb, bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, brask::utils::ResData* msg);
};
template <>
class SerializationTraits<brask::utils::Request, void> {
 public:
  static Status Serialize(const brask::utils::Request& msg, ByteBuffer* bb, bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, brask::utils::Request* msg);
};
template <>
class SerializationTraits<brask::utils::Response, void> {
 public:
  static Status Serialize(const brask::utils::Response& msg, ByteBuffer* bb, bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, brask::utils::Response* msg);
};

}  // namespace grpc
