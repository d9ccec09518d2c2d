// Asks the standard server-reflection service of a server that runs both framework services
// (rpc_reflection_server, another process) what it serves and how "brask.proto" looks.
#include <fcntl.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "reflection_client.grpc.pb.h"

extern char** environ;

namespace {

namespace refl = grpc::reflection::v1alpha;

class ServerProcess {
 public:
  // Starts the server and reads its port; port() is 0 on failure.
  ServerProcess() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(BRASK_REFLECTION_SERVER), nullptr};
    const int rc = posix_spawn(&pid_, BRASK_REFLECTION_SERVER, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') != std::string::npos) port_ = std::atoi(line.c_str());
  }

  ~ServerProcess() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class ReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0) << "reflection server did not start";
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_.port()),
                                       grpc::InsecureChannelCredentials());
    stub_ = refl::ServerReflection::NewStub(channel);
  }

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
    ASSERT_EQ(res.file_descriptor_response().file_descriptor_proto_size(), 1);
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(res.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "brask.proto");
    EXPECT_EQ(file.package(), "utils");
    ASSERT_EQ(file.service_size(), 2);
    EXPECT_EQ(file.service(0).name(), "BraskCall");
    ASSERT_EQ(file.service(0).method_size(), 1);
    EXPECT_EQ(file.service(0).method(0).name(), "call");
    EXPECT_EQ(file.service(0).method(0).input_type(), ".utils.ReqData");
    EXPECT_EQ(file.service(0).method(0).output_type(), ".utils.ResData");
    EXPECT_EQ(file.service(1).name(), "ToolBox");
    ASSERT_EQ(file.service(1).method_size(), 1);
    EXPECT_EQ(file.service(1).method(0).name(), "cmdserver");
    ASSERT_EQ(file.message_type_size(), 6);
  }
}

}  // namespace
