// Configuration mode 1 end to end: brask_testsvc and vemor take their configuration from the test
// run's real ZooKeeper through the companion stand-in program, serve, keep the cache copy in
// their working directory and answer a push with a successful load status.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/eventually.h"
#include "test/support/centre.h"
#include "test/support/child_process.h"
#include "test/support/zk_server.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"
#include "test/support/testsvc_args.h"

namespace {

using namespace std::chrono_literals;
using test::ReadFile;

// True once the companion's records hold a configuration feedback for push_id with load status 1.
bool AcceptedPush(const test::Companion& companion, const std::string& push_id,
                  const std::string& config) {
  // Polls, since the feedback arrives some time after the push. The "&" after the id keeps p1 from
  // matching p10, and the search stops at the end of that record's line, so fields of another
  // record can't satisfy it. Only the first record with the id is looked at: a test needs a fresh
  // id for each push it checks.
  return base::Eventually([&] {
    const std::string r = companion.Records();
    const std::size_t at = r.find("push_id=" + push_id + "&");
    if (at == std::string::npos) return false;
    const std::string line = r.substr(at, r.find('\n', at) - at);
    return line.find("&config=" + config + "&") != std::string::npos &&
           line.find("&load_status=1&") != std::string::npos;
  });
}

class CentreE2E : public test::CentreTest {
 protected:
  CentreE2E() : CentreTest("centre_e2e") {}
  // A file of the configuration root.
  void PutConf(const std::string& name, const std::string& push_id, const std::string& text) {
    Put(root_ + "/conf/" + name, push_id, text);
  }
};

// True only when the transport succeeds and the service itself answers with code 0.
bool Ping(const std::string& addr) {
  auto stub = brask::utils::NewBraskCallClient(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // A server that accepts but never answers fails the test after 10 s instead of hanging it.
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
  // The newline is required so that a port still being written is not taken cut short.
  const std::size_t nl = err.find('\n', comma);
  if (comma == std::string::npos || nl == std::string::npos) return "";
  return err.substr(at, comma - at) + ":" + err.substr(comma + 6, nl - comma - 6);
}

TEST_F(CentreE2E, TestServiceStartsOnAFileOfTheCentre) {
  const std::string config =
      "[log]\nlevel = \"info\"\nasync = 0\nfile = \"svc.log\"\n"
      "[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n";
  // Stored before the service starts, so that its first load finds the file.
  PutConf("svc.toml", "p1", config);
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_ + "/conf_svc");
  const test::TempDir tmp("centre_svc");
  const std::string dir = tmp.path();
  test::ChildProcess::Options o;
  o.argv = test::TestsvcArgs(BRASK_TESTSVC_PATH, "1", "svc.toml", companion.Url());
  o.cwd = dir;
  o.stdout_path = dir + "/out.txt";
  o.stderr_path = dir + "/err.txt";
  test::ChildProcess proc(o);
  auto err = [&] { return ReadFile(dir + "/err.txt"); };
  // An early exit ends the wait too; the assertion after it then tells a started service from a
  // dead one and prints its stderr.
  ASSERT_TRUE(base::Eventually(
      [&] {
        return err().find("blocking for grpcserver.Serve") != std::string::npos || proc.Ended();
      },
      30s));
  ASSERT_NE(err().find("blocking for grpcserver.Serve"), std::string::npos) << err();
  EXPECT_TRUE(Ping(ServingAddr(err()))) << err();
  EXPECT_EQ(ReadFile(dir + "/config_svc.toml.pelkincache"), config);

  // A new id tells this push's feedback from that of the first load, and the added TOML comment
  // changes the bytes but no setting.
  PutConf("svc.toml", "p7", config + "# pushed\n");
  EXPECT_TRUE(AcceptedPush(companion, "p7", "svc.toml")) << companion.Records();
  // Polled on its own, so the test does not depend on the cache being written before the feedback
  // is sent.
  EXPECT_TRUE(base::Eventually(
      [&] { return ReadFile(dir + "/config_svc.toml.pelkincache") == config + "# pushed\n"; }));
  proc.Kill();
}

TEST_F(CentreE2E, VemorStartsOnFilesOfTheCentre) {
  std::string text = vemor::e2e::TestConfig();
  // Replaces the 8 characters of the table header with the header plus usrCfg, so the key lands
  // inside [vemor].
  text.replace(text.find("[vemor]\n"), 8, "[vemor]\nusrCfg = \"usr.toml\"\n");
  PutConf("vemor.toml", "v1", text);
  PutConf("usr.toml", "u1", "[eng]\nmode = \"centre\"\n");
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_ + "/conf_svc");
  // The indexes below rely on the order of StartArgs: values follow their flags and the last
  // argument is the one replaced by the companion's URL.
  std::vector<std::string> args = vemor::e2e::StartArgs();
  args[1] = "1";           // -m 1
  args[3] = "vemor.toml";  // -c: the file's name in the centre
  args.back() = companion.Url();
  vemor::e2e::VemorProcess p("", args);
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  EXPECT_TRUE(Ping(p.addr()));
  // This value is set only in usr.toml, so it shows that the second file was loaded as well.
  EXPECT_NE(p.out().find("key=eng.mode, value=centre\n"), std::string::npos) << p.out();
  EXPECT_EQ(ReadFile(p.dir() + "/config_vemor.toml.pelkincache"), text);

  PutConf("vemor.toml", "v2", text + "# pushed\n");
  EXPECT_TRUE(AcceptedPush(companion, "v2", "vemor.toml")) << companion.Records();
}

}  // namespace
