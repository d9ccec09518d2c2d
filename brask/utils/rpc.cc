/*
 * Connects the plain message records to gRPC without generated service code. Two templates convert
 * between a record and a gRPC byte buffer, and the serialization traits at the end route gRPC's
 * own calls to them. The client stubs make blocking unary calls, while the service classes hand
 * incoming calls to an implementation they only borrow. Creating a service first registers the
 * schema's descriptors, so that reflection can find them.
 */
#include "brask/utils/rpc.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/slice.h>

#include <vector>

#include "brask.pb.h"  // generated from proto/brask.proto: descriptors only

namespace brask::utils {
namespace {

// Encodes straight into a slice of exactly Size() bytes, which avoids an intermediate string. If
// encoding fails, for example on a null data item, *bb is left as it was.
template <typename M>
grpc::Status SerializeMessage(const M& msg, grpc::ByteBuffer* bb, bool* own_buffer) {
  grpc::Slice slice(msg.Size());
  // Slice offers only const access, hence the cast. The bytes are written before the ByteBuffer is
  // built, while this function is the sole user of the slice.
  auto n = msg.MarshalTo(const_cast<uint8_t*>(slice.begin()));
  if (!n.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, n.status().text());
  grpc::ByteBuffer tmp(&slice, 1);
  // The swap gives bb the new content; whatever it held before is released with tmp.
  bb->Swap(&tmp);
  *own_buffer = true;
  return grpc::Status::OK;
}

// Decodes a received payload into *msg, merging into what is there, and empties bb once its
// content has been dumped, whether or not decoding succeeds.
template <typename M>
grpc::Status DeserializeMessage(grpc::ByteBuffer* bb, M* msg) {
  if (bb == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
  std::vector<grpc::Slice> slices;
  grpc::Status st = bb->Dump(&slices);
  if (!st.ok()) {
    bb->Clear();
    return st;
  }
  // Declared outside the branch because bytes may point into it until Unmarshal has run.
  std::string joined;
  std::string_view bytes;
  // A payload in one slice is read in place; only several slices are copied together. With no
  // slices the joined text is empty, which decodes as an empty message.
  if (slices.size() == 1) {
    bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
  } else {
    for (const auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    bytes = joined;
  }
  base::Status ds = msg->Unmarshal(bytes);
  bb->Clear();
  if (!ds.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, ds.text());
  return grpc::Status::OK;
}

class BraskCallStub final : public BraskCallClient {
 public:
  explicit BraskCallStub(std::shared_ptr<grpc::ChannelInterface> conn)
      : conn_(std::move(conn)),
        method_(kBraskCallMethod, grpc::internal::RpcMethod::NORMAL_RPC, conn_) {}

  grpc::Status Call(grpc::ClientContext* ctx, const ReqData& req, ResData* res) override {
    // The two template arguments select the serialization traits defined at the end, so ReqData
    // and ResData travel through our own codec. The calling thread waits until the call ends.
    grpc::Status st =
        grpc::internal::BlockingUnaryCall<ReqData, ResData>(conn_.get(), method_, ctx, req, res);
    if (!st.ok()) res->Reset();  // a failed call gives no response
    return st;
  }

 private:
  // Must stay declared before method_: members are initialized in this order, and method_ is built
  // from conn_ after the constructor argument has been moved away.
  std::shared_ptr<grpc::ChannelInterface> conn_;
  const grpc::internal::RpcMethod method_;
};

class ToolBoxStub final : public ToolBoxClient {
 public:
  explicit ToolBoxStub(std::shared_ptr<grpc::ChannelInterface> conn)
      : conn_(std::move(conn)),
        method_(kToolBoxMethod, grpc::internal::RpcMethod::NORMAL_RPC, conn_) {}

  grpc::Status Cmdserver(grpc::ClientContext* ctx, const Request& req, Response* res) override {
    grpc::Status st =
        grpc::internal::BlockingUnaryCall<Request, Response>(conn_.get(), method_, ctx, req, res);
    // Clears anything already stored in *res, so the caller never sees a response next to an
    // error.
    if (!st.ok()) res->Reset();
    return st;
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> conn_;
  const grpc::internal::RpcMethod method_;
};

// Offers one unary method and forwards it to impl_.
class BraskCallService final : public grpc::Service {
 public:
  explicit BraskCallService(BraskCallServer* impl) : impl_(impl) {
    // The base class takes ownership of the method object, which in turn owns the handler. The
    // `this` given to the handler comes back as svc, so the lambda needs no capture.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kBraskCallMethod, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<BraskCallService, ReqData, ResData>(
            [](BraskCallService* svc, grpc::ServerContext* ctx, const ReqData* req, ResData* res) {
              // The transport made the request non-const on its call arena; the
              // implementation may complete it in place.
              return svc->impl_->Call(ctx, const_cast<ReqData*>(req), res);
            },
            this)));
  }

 private:
  // Borrowed, not owned: the implementation must outlive this service.
  BraskCallServer* impl_;
};

class ToolBoxService final : public grpc::Service {
 public:
  explicit ToolBoxService(ToolBoxServer* impl) : impl_(impl) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        kToolBoxMethod, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<ToolBoxService, Request, Response>(
            [](ToolBoxService* svc, grpc::ServerContext* ctx, const Request* req, Response* res) {
              // The cast matches the signature of Cmdserver, which takes a mutable request.
              return svc->impl_->Cmdserver(ctx, const_cast<Request*>(req), res);
            },
            this)));
  }

 private:
  ToolBoxServer* impl_;
};

}  // namespace

std::unique_ptr<BraskCallClient> NewBraskCallClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<BraskCallStub>(std::move(conn));
}

std::unique_ptr<ToolBoxClient> NewToolBoxClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<ToolBoxStub>(std::move(conn));
}

std::unique_ptr<grpc::Service> NewBraskCallService(BraskCallServer* impl) {
  RegisterBraskProto();
  return std::make_unique<BraskCallService>(impl);
}

std::unique_ptr<grpc::Service> NewToolBoxService(ToolBoxServer* impl) {
  RegisterBraskProto();
  return std::make_unique<ToolBoxService>(impl);
}

// The builder keeps only a plain pointer to the service. The caller must hold the returned object
// for as long as the server uses it, and must call this before the server is built.
std::unique_ptr<grpc::Service> RegisterBraskCallServer(grpc::ServerBuilder& builder,
                                                       BraskCallServer* impl) {
  auto svc = NewBraskCallService(impl);
  builder.RegisterService(svc.get());
  return svc;
}

std::unique_ptr<grpc::Service> RegisterToolBoxServer(grpc::ServerBuilder& builder,
                                                     ToolBoxServer* impl) {
  auto svc = NewToolBoxService(impl);
  builder.RegisterService(svc.get());
  return svc;
}

// Returns the serialized file descriptor of the schema. The work runs once, on the first call,
// even with concurrent callers; later calls return the same string.
const std::string& RegisterBraskProto() {
  // Touching a generated descriptor links the generated file in and builds it in the
  // generated pool, where the reflection service looks symbols up.
  static const std::string* serialized = [] {
    google::protobuf::FileDescriptorProto file;
    ::utils::ReqData::descriptor()->file()->CopyTo(&file);
    // Allocated and never deleted, so the returned reference stays valid even while other static
    // objects are being destroyed.
    return new std::string(file.SerializeAsString());
  }();
  return *serialized;
}

}  // namespace brask::utils

namespace grpc {

// Defines both trait functions for one message type. They only forward, so all messages share the
// same buffer handling.
#define BRASK_TRAITS(M)                                                                     \
  Status SerializationTraits<brask::utils::M, void>::Serialize(const brask::utils::M& msg,  \
                                                               ByteBuffer* bb, bool* own) { \
    return brask::utils::SerializeMessage(msg, bb, own);                                    \
  }                                                                                         \
  Status SerializationTraits<brask::utils::M, void>::Deserialize(ByteBuffer* bb,            \
                                                                 brask::utils::M* msg) {    \
    return brask::utils::DeserializeMessage(bb, msg);                                       \
  }

// Only the four messages that are themselves a request or response need traits; Session and
// DataMeta travel inside them.
BRASK_TRAITS(ReqData)
BRASK_TRAITS(ResData)
BRASK_TRAITS(Request)
BRASK_TRAITS(Response)

#undef BRASK_TRAITS

}  // namespace grpc
