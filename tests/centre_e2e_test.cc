// Configuration mode 1 end to end: brask_testsvc and vemor take their configuration from the test
// run's real ZooKeeper through the companion stand-in program, serve, keep the cache copy in
// their working directory and answer a push with a successful load status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "pelkin/testing/node_value.h"
#include "test/support/child_process.h"
#include "tests/vemor_process.h"

namespace {

using namespace std::chrono_literals;
using test::ReadFile;

std::string ZkServers() {
  int port = 0;
  std::ifstream(std::string(PELKIN_ZK_DIR) + "/port") >> port;
  return "127.0.0.1:" + std::to_string(port);
}

struct Quiet : pelkin::log::Logger {
  void Write(pelkin::log::Level, const base::SourceLocation&, std::string_view,
             const base::FmtArg*, std::size_t) override {}
};

std::string MakeDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  return mkdtemp(tmpl.data());
}

// The companion stand-in program; its request records are JSON lines on its standard output.
class Companion {
 public:
  Companion(const std::string& zk, const std::string& config_root)
      : dir_(MakeDir("centre_companion")),
        proc_({{COMPANION_BIN, dir_ + "/port", zk, config_root, config_root + "_svc", "/"},
               {},
               "",
               dir_ + "/out.txt",
               dir_ + "/err.txt"}) {}
  ~Companion() {
    proc_.Stop(5s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url() {
    int port = 0;
    base::Eventually([&] { return std::filesystem::exists(dir_ + "/port") || proc_.Ended(); });
    std::ifstream(dir_ + "/port") >> port;
    return "http://127.0.0.1:" + std::to_string(port);
  }
  std::string Records() const { return ReadFile(dir_ + "/out.txt"); }
  // True once a configuration feedback for push_id with load status 1 was received.
  bool AcceptedPush(const std::string& push_id, const std::string& config) {
    return base::Eventually([&] {
      const std::string r = Records();
      const std::size_t at = r.find("push_id=" + push_id + "&");
      if (at == std::string::npos) return false;
      const std::string line = r.substr(at, r.find('\n', at) - at);
      return line.find("&config=" + config + "&") != std::string::npos &&
             line.find("&load_status=1&") != std::string::npos;
    });
  }

 private:
  std::string dir_;
  test::ChildProcess proc_;
};

class CentreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = "/centre_e2e_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    zk_ = pelkin::storage::zookeeper::NewZkManager(
        {{"servers", ZkServers()}, {"session_timeout", "4000"}}, std::make_shared<Quiet>());
    ASSERT_TRUE(zk_->Init().ok());
  }
  void TearDown() override { (void)zk_->RemoveInRecursive(root_); }
  void Put(const std::string& name, const std::string& push_id, const std::string& text) {
    const std::string path = root_ + "/conf/" + name;
    const std::string value = pelkin::testing::NodeValue(push_id, text);
    ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
    ASSERT_TRUE(zk_->SetData(path, value).ok());
  }

  std::string root_;
  std::shared_ptr<pelkin::storage::zookeeper::ZkManager> zk_;
};

bool Ping(const std::string& addr) {
  auto stub = brask::utils::NewBraskCallClient(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  brask::utils::ReqData req;
  req.Op = "ping";
  brask::utils::ResData res;
  return stub->Call(&ctx, req, &res).ok() && res.Code == 0;
}

// The address from the start-up line "host2ip->ip:<ip>,port:<port>".
std::string ServingAddr(const std::string& err) {
  std::size_t at = err.find("host2ip->ip:");
  if (at == std::string::npos) return "";
  at += 12;
  const std::size_t comma = err.find(",port:", at);
  const std::size_t nl = err.find('\n', comma);
  if (comma == std::string::npos || nl == std::string::npos) return "";
  return err.substr(at, comma - at) + ":" + err.substr(comma + 6, nl - comma - 6);
}

TEST_F(CentreE2E, TestServiceStartsOnAFileOfTheCentre) {
  const std::string config =
      "[log]\nlevel = \"info\"\nasync = 0\nfile = \"svc.log\"\n"
      "[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n";
  Put("svc.toml", "p1", config);
  Companion companion(ZkServers(), root_ + "/conf");
  const std::string dir = MakeDir("centre_svc");
  test::ChildProcess::Options o;
  o.argv = {BRASK_TESTSVC_PATH, "-m", "1", "-c", "svc.toml", "-p", "p", "-g", "g",
            "-s", "svc", "-u", companion.Url()};
  o.cwd = dir;
  o.stdout_path = dir + "/out.txt";
  o.stderr_path = dir + "/err.txt";
  test::ChildProcess proc(o);
  auto err = [&] { return ReadFile(dir + "/err.txt"); };
  ASSERT_TRUE(base::Eventually([&] {
    return err().find("blocking for grpcserver.Serve") != std::string::npos || proc.Ended();
  }, 30s));
  ASSERT_NE(err().find("blocking for grpcserver.Serve"), std::string::npos) << err();
  EXPECT_TRUE(Ping(ServingAddr(err()))) << err();
  EXPECT_EQ(ReadFile(dir + "/config_svc.toml.pelkincache"), config);

  Put("svc.toml", "p7", config + "# pushed\n");
  EXPECT_TRUE(companion.AcceptedPush("p7", "svc.toml")) << companion.Records();
  EXPECT_TRUE(base::Eventually(
      [&] { return ReadFile(dir + "/config_svc.toml.pelkincache") == config + "# pushed\n"; }));
  proc.Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(CentreE2E, VemorStartsOnFilesOfTheCentre) {
  std::string text = vemor::e2e::TestConfig();
  text.replace(text.find("[vemor]\n"), 8, "[vemor]\nusrCfg = \"usr.toml\"\n");
  Put("vemor.toml", "v1", text);
  Put("usr.toml", "u1", "[eng]\nmode = \"centre\"\n");
  Companion companion(ZkServers(), root_ + "/conf");
  std::vector<std::string> args = vemor::e2e::StartArgs();
  args[1] = "1";           // -m 1
  args[3] = "vemor.toml";  // -c: the file's name in the centre
  args.back() = companion.Url();
  vemor::e2e::VemorProcess p("", args);
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  EXPECT_TRUE(Ping(p.addr()));
  EXPECT_NE(p.out().find("key=eng.mode, value=centre\n"), std::string::npos) << p.out();
  EXPECT_EQ(ReadFile(p.dir() + "/config_vemor.toml.pelkincache"), text);

  Put("vemor.toml", "v2", text + "# pushed\n");
  EXPECT_TRUE(companion.AcceptedPush("v2", "vemor.toml")) << companion.Records();
}

}  // namespace
