/*
 * Checks the message codec against protobuf's generated classes, then the registered schema, then
 * both services over a real loopback connection. Gen produces random messages, and the FromPb
 * functions turn what protobuf parsed back into our structs so that == can compare the two. In
 * this namespace ::utils means the generated classes and the unqualified names mean ours. The
 * loopback tests send requests through the client stubs to EchoCall and EchoCmd, whose answers are
 * built from the request, so a field lost in either direction shows up in the response.
 */
#include "brask/utils/rpc.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "brask.pb.h"

namespace brask::utils {
namespace {

// ---- random messages from the schema's field tables ----
class Gen {
 public:
  // The tests pass fixed seeds, so a failing iteration comes back on a rerun with the same
  // standard library; the distribution's results may differ between libraries.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Both ends are included: Int(0, 11) can reach all twelve entries of kPieces.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Valid UTF-8 (protobuf's own parser refuses anything else in string fields).
  std::string Text() {
    // Mixes multi-byte characters with the quote, backslash and line feed that the text form has
    // to escape. The bound in the loop below must follow the size of this table.
    static const char* const kPieces[] = {
        "a",        "Z", "0", " ", "\n", "\"", "\\", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
        "PeerAddr", ""};
    std::string s;
    for (int n = Int(0, 6); n > 0; --n) s += kPieces[Int(0, 11)];
    return s;
  }
  // For the bytes fields, which unlike strings may hold any value from 0 to 255.
  std::string AnyBytes() {
    std::string s;
    for (int n = Int(0, 12); n > 0; --n) s.push_back(static_cast<char>(Int(0, 255)));
    return s;
  }
  StringMap Map() {
    StringMap m;
    // Equal keys overwrite each other, and the empty key is possible, so the map may end up with
    // fewer than n entries.
    for (int n = Int(0, 4); n > 0; --n) m[Text()] = Text();
    return m;
  }
  std::optional<Session> MaybeSession() {
    // One time in four there is no session. A session that is present may still have all its
    // fields empty, and the two cases must stay distinct through the codec.
    if (Int(0, 3) == 0) return std::nullopt;
    Session s;
    s.T = Text();
    s.H = Text();
    s.Sess = Map();
    return s;
  }
  DataList Items() {
    DataList list;
    for (int n = Int(0, 3); n > 0; --n) {
      auto d = std::make_shared<DataMeta>();
      d->Data = AnyBytes();
      d->Desc = Map();
      list.push_back(d);
    }
    return list;
  }
  ReqData Req() {
    ReqData r;
    r.Op = Text();
    r.S = MaybeSession();
    r.Param = Map();
    r.Data = Items();
    return r;
  }
  ResData Res() {
    ResData r;
    // Favours zero, the signs and both ends of the int32 range over ordinary values. The last
    // entry draws from rng_ on every call, even when another one is picked.
    const int32_t codes[] = {0, 1, -1, 10110, INT32_MIN, INT32_MAX, Int(-1000, 1000)};
    r.Code = codes[Int(0, 6)];
    r.ErrorInfo = Text();
    r.S = MaybeSession();
    r.Param = Map();
    r.Data = Items();
    return r;
  }

 private:
  std::mt19937 rng_;
};

template <typename PbMap>
StringMap FromPb(const PbMap& m) {
  StringMap out;
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Session FromPb(const ::utils::Session& s) { return Session{s.t(), s.h(), FromPb(s.sess())}; }

// Has its own name because a second unconstrained FromPb template would make the calls for maps
// ambiguous.
template <typename PbList>
DataList ItemsFromPb(const PbList& list) {
  DataList out;
  for (const auto& d : list)
    out.push_back(std::make_shared<DataMeta>(DataMeta{d.data(), FromPb(d.desc())}));
  return out;
}

ReqData FromPb(const ::utils::ReqData& m) {
  ReqData r;
  r.Op = m.op();
  // An unset s() reads as a default message, so without has_s() an absent session would turn into
  // an empty one.
  if (m.has_s()) r.S = FromPb(m.s());
  r.Param = FromPb(m.param());
  r.Data = ItemsFromPb(m.data());
  return r;
}

ResData FromPb(const ::utils::ResData& m) {
  ResData r;
  r.Code = m.code();
  r.ErrorInfo = m.error_info();
  if (m.has_s()) r.S = FromPb(m.s());
  r.Param = FromPb(m.param());
  r.Data = ItemsFromPb(m.data());
  return r;
}

// Goes both ways for each message: protobuf parses our bytes, and Unmarshal reads the bytes that
// protobuf writes from the result.
TEST(RpcCodecTest, InterchangeableWithProtobuf) {
  Gen gen(20261215);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const ReqData req = gen.Req();
    const std::string ours = *req.Marshal();
    ::utils::ReqData pb_req;
    ASSERT_TRUE(pb_req.ParseFromString(ours));
    EXPECT_EQ(FromPb(pb_req), req);  // maps compare as sets
    // Compares lengths, not bytes, since protobuf does not fix the order of map entries. Equal
    // lengths still rule out redundant fields and overlong varints.
    EXPECT_EQ(pb_req.ByteSizeLong(), ours.size());
    ReqData back;
    ASSERT_TRUE(back.Unmarshal(pb_req.SerializeAsString()).ok());
    EXPECT_EQ(back, req);

    const ResData res = gen.Res();
    const std::string ours_res = *res.Marshal();
    ::utils::ResData pb_res;
    ASSERT_TRUE(pb_res.ParseFromString(ours_res));
    EXPECT_EQ(FromPb(pb_res), res);
    EXPECT_EQ(pb_res.ByteSizeLong(), ours_res.size());
    ResData back_res;
    ASSERT_TRUE(back_res.Unmarshal(pb_res.SerializeAsString()).ok());
    EXPECT_EQ(back_res, res);
  }
  ::utils::Request pb_q;
  ASSERT_TRUE(pb_q.ParseFromString(*Request{"q", "h", "b"}.Marshal()));
  // Each field holds a different letter, so two swapped fields would change the joined text.
  EXPECT_EQ(pb_q.query() + pb_q.headers() + pb_q.body(), "qhb");
  ::utils::Response pb_p;
  ASSERT_TRUE(pb_p.ParseFromString(*Response{"h", "b"}.Marshal()));
  EXPECT_EQ(pb_p.headers() + pb_p.body(), "hb");
}

// Compares the parsed messages and not the text, so the layout of String() is free as long as
// protobuf reads the same values from it.
TEST(RpcCodecTest, TextFormReadByProtobuf) {
  Gen gen(7);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const ReqData req = gen.Req();
    ::utils::ReqData pb_req;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(req.String(), &pb_req))
        << req.String();
    EXPECT_EQ(FromPb(pb_req), req);
    const ResData res = gen.Res();
    ::utils::ResData pb_res;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(res.String(), &pb_res))
        << res.String();
    EXPECT_EQ(FromPb(pb_res), res);
  }
}

TEST(RpcCodecTest, SchemaRegistered) {
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(RegisterBraskProto()));
  EXPECT_EQ(file.name(), "brask.proto");
  EXPECT_EQ(file.package(), "utils");
  EXPECT_EQ(file.dependency_size(), 0);
  const char* const names[] = {"Session", "DataMeta", "ReqData", "ResData", "Request", "Response"};
  // Each kIndex must be the position of its message in the file, so the entries here run in the
  // same order as names.
  const int indexes[] = {Session::kIndex, DataMeta::kIndex, ReqData::kIndex,
                         ResData::kIndex, Request::kIndex,  Response::kIndex};
  ASSERT_EQ(file.message_type_size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(file.message_type(indexes[i]).name(), names[i]);
  EXPECT_EQ(std::string(ReqData::kFullName), ::utils::ReqData::descriptor()->full_name());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The pool wants the dotted full name, not the slashed path held in kBraskCallMethod.
  ASSERT_NE(pool->FindMethodByName("utils.BraskCall.call"), nullptr);
  ASSERT_NE(pool->FindMethodByName("utils.ToolBox.cmdserver"), nullptr);
}

// ---- a loopback server ----
class EchoCall final : public BraskCallServer {
 public:
  // Returns Op as ErrorInfo and the number of data items as Code. The counter goes up before the
  // "fail" branch, so it covers every request that reached the handler; it is atomic because gRPC
  // may run calls on several threads.
  grpc::Status Call(grpc::ServerContext*, ReqData* req, ResData* res) override {
    ++calls;
    if (req->Op == "fail") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "asked to fail");
    res->ErrorInfo = req->Op;
    res->S = req->S;
    res->Param = req->Param;
    res->Data = req->Data;
    res->Code = static_cast<int32_t>(req->Data.size());
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

class EchoCmd final : public ToolBoxServer {
 public:
  grpc::Status Cmdserver(grpc::ServerContext*, Request* req, Response* res) override {
    res->Body = req->Query + "|" + req->Headers;
    return grpc::Status::OK;
  }
};

// The member order matters: server_ is declared after the handlers and the service objects and so
// is destroyed before them, as registration requires.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; port_ holds the real number only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    call_service_ = RegisterBraskCallServer(builder, &call_);
    cmd_service_ = RegisterToolBoxServer(builder, &cmd_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when server_ may be null. Calls still open after
    // five seconds are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  // A ClientContext serves a single call, so each call in the tests makes a new one and sets its
  // deadline here.
  static void Deadline(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  EchoCall call_;
  EchoCmd cmd_;
  int port_ = 0;
  std::unique_ptr<grpc::Service> call_service_, cmd_service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(LoopbackTest, ServesBothMethods) {
  ReqData req;
  req.Op = "AIIn";
  req.S.emplace();
  req.S->H = "sid";
  req.Param["k"] = "v";
  req.Data.push_back(std::make_shared<DataMeta>(DataMeta{"payload", {{"d", "1"}}}));
  ResData res;
  grpc::ClientContext ctx;
  Deadline(&ctx);
  grpc::Status st = NewBraskCallClient(channel_)->Call(&ctx, req, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.ErrorInfo, "AIIn");
  EXPECT_EQ(res.Code, 1);
  EXPECT_EQ(res.S, req.S);
  EXPECT_EQ(res.Param, req.Param);
  // The received items are new objects, so comparing the shared_ptrs themselves would fail even
  // for equal contents.
  EXPECT_TRUE(DataListEqual(res.Data, req.Data));

  Response out;
  grpc::ClientContext ctx2;
  Deadline(&ctx2);
  st =
      NewToolBoxClient(channel_)->Cmdserver(&ctx2, Request{"{\"cmd\":\"health\"}", "{}", ""}, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.Body, "{\"cmd\":\"health\"}|{}");
}

TEST_F(LoopbackTest, InvalidUtf8SurvivesTheRoundTrip) {
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end
  // after three.
  const std::string bad("\xFF\xC3\x28\x00\xED\xA0\x80", 7);
  ReqData req;
  req.Op = bad;
  req.Param["k"] = bad;
  req.Param[bad] = "v";
  req.S.emplace();
  req.S->Sess["s"] = bad;
  ResData res;
  grpc::ClientContext ctx;
  Deadline(&ctx);
  ASSERT_TRUE(NewBraskCallClient(channel_)->Call(&ctx, req, &res).ok());
  EXPECT_EQ(res.ErrorInfo, bad);
  EXPECT_EQ(res.Param, req.Param);
  EXPECT_EQ(res.S->Sess.at("s"), bad);
}

TEST_F(LoopbackTest, ErrorsReachTheCaller) {
  ReqData req;
  req.Op = "fail";
  ResData res;
  // Put there to show that a failed call does not leave an old value in the response.
  res.ErrorInfo = "stale";
  grpc::ClientContext ctx;
  Deadline(&ctx);
  grpc::Status st = NewBraskCallClient(channel_)->Call(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "asked to fail");
  EXPECT_EQ(res, ResData());  // no response on failure
}

// Sends raw byte buffers through gRPC's own unary call, because the client stub encodes a ReqData
// and could not produce these malformed requests.
TEST_F(LoopbackTest, UndecodableRequestFailsWithTheDecodeText) {
  grpc::internal::RpcMethod method(kBraskCallMethod, grpc::internal::RpcMethod::NORMAL_RPC,
                                   channel_);
  // In the second case 0x0A is field 1 with wire type 2, and the length 5 is followed by one byte
  // only. In the third 0x08 is the same field with wire type 0, which a string cannot have. The
  // first is built by count because a "\0" literal would convert to an empty string.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(1, '\0'), "proto: ReqData: illegal tag 0 (wire type 0)"},
      {"\x0A\x05\x61", "unexpected EOF"},
      {"\x08\x01", "proto: wrong wireType = 0 for field Op"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    grpc::ClientContext ctx;
    Deadline(&ctx);
    grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), method, &ctx, in, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find(want), std::string::npos) << st.error_message();
  }
  // EchoCall counts before it does anything else, so zero proves that no undecodable request
  // reached it.
  EXPECT_EQ(call_.calls.load(), 0);
}

TEST(RpcClientTest, TransportFailureIsReturnedAsIs) {
  // Nothing listens on port 1 of loopback.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  // Creating a channel does not report a dead address; the failure shows up in the call, which the
  // deadline bounds.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  Response res;
  grpc::Status st = NewToolBoxClient(channel)->Cmdserver(&ctx, Request{}, &res);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(res, Response());
}

}  // namespace
}  // namespace brask::utils
