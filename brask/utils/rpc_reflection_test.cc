// Asks the standard server-reflection service of a server that runs both framework services
// (rpc_reflection_server, another process) what it serves and how "brask.proto" looks.
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "reflection_client.grpc.pb.h"
#include "test/support/child_process.h"
#include "test/support/temp_dir.h"

namespace {

namespace refl = grpc::reflection::v1alpha;

// Members are built in declaration order: the temp directory, the output path, then the child that
// writes there. They are destroyed in reverse, so the directory outlasts the process object.
class ServerProcess {
 public:
  // Starts the server and reads its port from the first line of its output; port() is 0 on
  // failure. The server ends when its input closes.
  ServerProcess() : out_(tmp_.path() + "/port"), proc_(Spawn(out_)) {
    const auto line = [&] { return test::ReadFile(out_); };
    // Waiting for the line feed keeps a half-written port from being parsed, such as 43 of 43127.
    // The wait also stops when the child ends, so the second find tells a printed port from an
    // early exit, which leaves port_ at 0.
    if (base::Eventually([&] { return line().find('\n') != std::string::npos || proc_.Ended(); },
                         std::chrono::seconds(60)) &&
        line().find('\n') != std::string::npos)
      port_ = std::atoi(line().c_str());
  }

  // Closing the input must come first: the server sits in read() until end of input, so Wait()
  // alone would not see it end.
  ~ServerProcess() {
    proc_.CloseStdin();
    proc_.Wait();
  }

  int port() const { return port_; }

 private:
  static test::ChildProcess::Options Spawn(const std::string& out) {
    test::ChildProcess::Options o;
    o.argv = {BRASK_REFLECTION_SERVER};
    o.stdout_path = out;
    // Without the pipe the destructor would have no input to close.
    o.stdin_pipe = true;
    return o;
  }

  test::TempDir tmp_{"reflection"};  // before out_: the path is made from it
  std::string out_;
  test::ChildProcess proc_;
  int port_ = 0;
};

class ReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so Ask does not run with a null stub_.
    ASSERT_GT(server_.port(), 0) << "reflection server did not start";
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_.port()),
                                       grpc::InsecureChannelCredentials());
    stub_ = refl::ServerReflection::NewStub(channel);
  }

  // Sends one request and takes one answer on a bidirectional stream. WritesDone tells the server
  // that no more requests follow, so it can end the stream and Finish can return. The checks are
  // EXPECT because ASSERT does not compile in a function that returns a value.
  refl::ServerReflectionResponse Ask(const refl::ServerReflectionRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub_->ServerReflectionInfo(&ctx);
    refl::ServerReflectionResponse res;
    EXPECT_TRUE(stream->Write(req));
    stream->WritesDone();
    EXPECT_TRUE(stream->Read(&res));
    EXPECT_TRUE(stream->Finish().ok());
    return res;
  }

  ServerProcess server_;
  std::unique_ptr<refl::ServerReflection::Stub> stub_;
};

TEST_F(ReflectionTest, ListsBothServices) {
  refl::ServerReflectionRequest req;
  req.set_list_services("");
  auto res = Ask(req);
  std::vector<std::string> names;
  for (const auto& s : res.list_services_response().service()) names.push_back(s.name());
  // Looks for the two names instead of comparing the whole list, since the reflection service may
  // list itself too.
  EXPECT_NE(std::find(names.begin(), names.end(), "utils.BraskCall"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "utils.ToolBox"), names.end());
}

TEST_F(ReflectionTest, DescribesTheSchema) {
  for (const char* symbol : {"utils.BraskCall", "utils.ToolBox", "utils.ReqData"}) {
    SCOPED_TRACE(symbol);
    refl::ServerReflectionRequest req;
    req.set_file_containing_symbol(symbol);
    auto res = Ask(req);
    ASSERT_TRUE(res.has_file_descriptor_response()) << res.error_response().error_message();
    // One file is enough because the schema imports nothing; imported files would be sent along
    // with it.
    ASSERT_EQ(res.file_descriptor_response().file_descriptor_proto_size(), 1);
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(res.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "brask.proto");
    EXPECT_EQ(file.package(), "utils");
    ASSERT_EQ(file.service_size(), 2);
    EXPECT_EQ(file.service(0).name(), "BraskCall");
    ASSERT_EQ(file.service(0).method_size(), 1);
    EXPECT_EQ(file.service(0).method(0).name(), "call");
    // Fully qualified type names in a descriptor start with a dot.
    EXPECT_EQ(file.service(0).method(0).input_type(), ".utils.ReqData");
    EXPECT_EQ(file.service(0).method(0).output_type(), ".utils.ResData");
    EXPECT_EQ(file.service(1).name(), "ToolBox");
    ASSERT_EQ(file.service(1).method_size(), 1);
    EXPECT_EQ(file.service(1).method(0).name(), "cmdserver");
    ASSERT_EQ(file.message_type_size(), 6);
  }
}

}  // namespace
