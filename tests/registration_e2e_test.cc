// Registration end to end: brask_testsvc and vemor with "pelkin = 1" against the companion
// stand-in program and the test run's real ZooKeeper. The provider node must be in ZooKeeper
// while the service serves and gone when the process has ended after SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "test/support/centre.h"
#include "test/support/child_process.h"
#include "test/support/tcp_relay.h"
#include "test/support/zk_server.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"
#include "test/support/testsvc_args.h"

namespace {

using namespace std::chrono_literals;
using test::ReadFile;

class RegistrationTest : public test::CentreTest {
 protected:
  RegistrationTest() : CentreTest("reg_e2e") {}
};

// brask_testsvc in a directory of its own, with "pelkin = 1" in its section.
class TestSvc {
 public:
  TestSvc(const std::string& url, const std::string& section_extra = "pelkin = 1\n")
      : dir_(tmp_.path()), proc_(Options(url, section_extra)) {}
  ~TestSvc() { proc_.Kill(); }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  bool WaitErr(const std::string& what, std::chrono::milliseconds limit = 30s) {
    base::Eventually([&] { return err().find(what) != std::string::npos || proc_.Ended(); }, limit);
    return err().find(what) != std::string::npos;
  }
  int Wait(std::chrono::milliseconds limit = 30s) { return proc_.Wait(limit); }
  void Signal(int sig) const { proc_.Signal(sig); }

 private:
  test::ChildProcess::Options Options(const std::string& url, const std::string& extra) {
    std::ofstream(dir_ + "/svc.toml")
        << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << dir_ << "/svc.log\"\n"
        << "[svc]\nhost = \"127.0.0.1\"\n"
        << extra << "[trace]\nable = 0\n[mulvo]\nable = 0\n";
    test::ChildProcess::Options o;
    o.argv = test::TestsvcArgs(BRASK_TESTSVC_PATH, "0", dir_ + "/svc.toml", url);
    o.cwd = dir_;
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    return o;
  }
  const test::TempDir tmp_{"reg_svc"};
  std::string dir_;
  test::ChildProcess proc_;
};

// The address after "prefix" up to the end of its line.
std::string AddrAfter(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find_first_of(",\n", at) - at);
}

TEST_F(RegistrationTest, TestServiceRegistersWhileServingAndUnregistersAtShutdown) {
  test::Companion companion(test::ZkServers(), root_ + "_conf", root_);
  TestSvc svc(companion.Url());
  ASSERT_TRUE(svc.WaitErr("pelkinadapter.Register success. -> addr:")) << svc.err();
  const std::string err = svc.err();
  const std::string addr = AddrAfter(err, "pelkinadapter.Register success. -> addr:");
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << err;
  // In order: the manager, the note, the self check, the registration.
  const std::string lines[] = {
      "CreatePelkin success.",
      "about to call pelkinadapter.AddRegister. addr:" + addr,
      "grpc server(" + addr + ") started successfully",
      "about to call pelkin.RegisterSrvWithAddr -> addr:" + addr + ",version:1.0.0",
      "success call pelkin.RegisterSrvWithAddr -> addr:" + addr + ",version:1.0.0",
      "pelkinadapter.Register success. -> addr:" + addr};
  std::size_t at = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    at = err.find(l, at);
    ASSERT_NE(at, std::string::npos) << err;
  }
  const std::string node = root_ + "/svc/1.0.0/provider/" + addr;
  EXPECT_TRUE(Exists(node));
  EXPECT_TRUE(base::Eventually([&] {
    return companion.Records().find("project=p&group=g&service=svc&api_version=1.0.0") !=
           std::string::npos;
  })) << companion.Records();

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.err();
  EXPECT_NE(svc.err().find("about to UnRegisterSrv"), std::string::npos);
  EXPECT_FALSE(Exists(node));  // removed by the closer, not by the session's end
}

TEST_F(RegistrationTest, StartStopsWhenRegistrationCannotBeMade) {
  {
    SCOPED_TRACE("ensemble unreachable");
    test::Companion companion("127.0.0.1:1", root_ + "_conf", root_);
    TestSvc svc(companion.Url());
    EXPECT_EQ(svc.Wait(), 2) << svc.err();
    const std::string err = svc.err();
    EXPECT_NE(err.find("pelkinadapter.Register fail -> addr:127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("pelkinRegistErr:pelkin.RegisterSrvWithAddr fail -> addr:"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("deal with killerFirstPriority"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("companion host unresolvable");
    TestSvc svc("http://nosuchhost.invalid:80");
    EXPECT_NE(svc.Wait(), 0);
    const std::string err = svc.err();
    EXPECT_NE(err.find("CreatePelkin fail -> bc:{CfgMode:0 "), std::string::npos) << err;
    EXPECT_NE(err.find("pelkinErr:lookup nosuchhost.invalid"), std::string::npos) << err;
  }
}

// ZooKeeper killed while the service serves: the stop does not wait for it. The removal of the
// registration is skipped (the loss is seen), fails at once (the loss is seen by the removal
// itself; its error is ignored) or is given up at the stop's bound, and the process ends well
// within its bound with status 0.
TEST_F(RegistrationTest, StopEndsWithinItsBoundWhenZooKeeperIsGone) {
  test::TcpRelay zk(test::ZkPort());  // the ensemble as this service sees it
  test::Companion companion("127.0.0.1:" + std::to_string(zk.port()), root_ + "_conf", root_);
  TestSvc svc(companion.Url());
  ASSERT_TRUE(svc.WaitErr("pelkinadapter.Register success. -> addr:")) << svc.err();
  zk.Down();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0) << svc.err();
  const std::string err = svc.err();
  EXPECT_NE(err.find("about to UnRegisterSrv"), std::string::npos) << err;
  EXPECT_NE(err.find("deal with killerLastPriority"), std::string::npos) << err;
}

TEST_F(RegistrationTest, VemorRegistersWhileServingAndUnregistersAtShutdown) {
  test::Companion companion(test::ZkServers(), root_ + "_conf", root_);
  std::string config = vemor::e2e::TestConfig();
  config.replace(config.find("port = 0\n"), 9, "port = 0\npelkin = 1\n");
  std::vector<std::string> args = vemor::e2e::StartArgs();
  args.back() = companion.Url();
  vemor::e2e::VemorProcess p(config, args);
  ASSERT_TRUE(p.WaitServing()) << p.err();
  ASSERT_NE(p.err().find("pelkinadapter.Register success. -> addr:" + p.addr()), std::string::npos)
      << p.err();
  const std::string node = root_ + "/aiservice/1.0.0/provider/" + p.addr();
  EXPECT_TRUE(Exists(node));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_NE(p.err().find("about to UnRegisterSrv"), std::string::npos);
  EXPECT_FALSE(Exists(node));
}

}  // namespace
