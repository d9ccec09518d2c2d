// Deployment verification of a real framework service: the echo service started with section bvt,
// its verification file in the test ZooKeeper (or only in the cache), and the deployment
// platform's two services as an in-process stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/node_value.h"
#include "test/support/child_process.h"
#include "test/support/status_file.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"
#include "tests/peers/deploy/deploy_platform.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using peers::companion::CompanionServer;
using peers::deploy::DeployPlatform;

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class BvtService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // Test name and process id keep runs that share one ZooKeeper ensemble from seeing each
    // other's nodes.
    root_ = "/bvt_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    ASSERT_TRUE(deploy_.Start());
    zk_ = pelkin::storage::zookeeper::NewZkManager(
        {{"servers", test::ZkServers()}, {"session_timeout", "4000"}}, nullptr);
    ASSERT_TRUE(zk_->Init().ok());
    Storage(test::ZkServers());
  }
  void TearDown() override {
    // The child is ended before its nodes are removed, so it can't react to their removal. proc_
    // is null when no test body called Start.
    if (proc_) proc_->Kill();
    (void)zk_->RemoveInRecursive(root_);
  }

  // The companion names this ZooKeeper ensemble as the centre's storage.
  void Storage(const std::string& servers) {
    companion_.SetAnswer(
        peers::companion::kStorageInfoPath,
        {200,
         peers::companion::StorageInfoBody({servers}, root_ + "/conf", root_ + "/svc", "/"),
         {}});
  }
  // The verification file in the centre.
  void CentreFile(const std::string& text) {
    const std::string path = root_ + "/conf/bvt.toml";
    // Table tests call this again for the same path, so both writes must also succeed when the
    // node already exists.
    ASSERT_TRUE(zk_->SetPathWithData(path, pelkin::testing::NodeValue("b1", text)).ok());
    ASSERT_TRUE(zk_->SetData(path, pelkin::testing::NodeValue("b1", text)).ok());
  }

  // Starts the echo service with section bvt (bvt_extra replaces keys of it).
  void Start(const std::string& bvt = "", std::vector<std::string> env = {},
             std::vector<std::string> flags = {}) {
    // A non-empty bvt replaces the whole default section, not single keys. A test that passes one
    // must write every key it needs, the platform address included.
    std::string section = bvt.empty() ? "able = 1\nservice = \"bvtsvc\"\nversion = \"1.0.0\"\n"
                                        "cfgFile = \"bvt.toml\"\ntimeout = 8000\nplatform = \"" +
                                            deploy_.platform_url() +
                                            "\"\nid = \"id9\"\ncallback = \"cb\"\nasync = 0\n"
                                            "serviceAddress = \"sa\"\n"
                                      : bvt;
    std::ofstream(dir_ + "/svc.toml")
        << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" + dir_ +
               "/svc.log\"\n[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n"
               "[bvt]\n" +
               section;
    test::ChildProcess::Options o;
    o.argv = {BRASK_TESTSVC_PATH,
              "-m",
              "0",
              "-c",
              dir_ + "/svc.toml",
              "-p",
              "prj",
              "-g",
              "dx",
              "-s",
              "svc",
              "-u",
              companion_.url()};
    // Extra flags come after the fixed ones, and a flag and its value are two separate elements.
    for (auto& f : flags) o.argv.push_back(f);
    // A non-empty env replaces the default list as a whole, which is how a case passes
    // DEPLOY_STATUS_API with no value.
    o.env =
        env.empty() ? std::vector<std::string>{"DEPLOY_STATUS_API=" + deploy_.status_api()} : env;
    // The cache directory pelkinCache is relative to the working directory, and the tests look for
    // it under dir_.
    o.cwd = dir_;
    o.stdout_path = dir_ + "/out.txt";
    o.stderr_path = dir_ + "/err.txt";
    test::ClearStatusFile();  // the phases read after this are this process's own
    // The new child is built before the assignment destroys the old object, and both use the same
    // output files. Callers that loop over Start therefore kill or await the previous process
    // first.
    proc_ = std::make_unique<test::ChildProcess>(o);
  }
  std::string err() const { return test::ReadFile(dir_ + "/err.txt"); }
  // The wait also stops when the process ends, so a child that died early doesn't use up the whole
  // limit. The count is taken again afterwards because the end of the process alone is no match,
  // and a last line may have been written just before it.
  bool WaitErr(const std::string& what, std::chrono::milliseconds limit = 20s) {
    return base::Eventually([&] { return Count(err(), what) > 0 || proc_->Ended(); }, limit) &&
           Count(err(), what) > 0;
  }
  bool Serving() { return WaitErr("blocking for grpcserver.Serve"); }

  ::test::TempDir tmp_{"brask_bvt"};
  std::string dir_, root_;
  CompanionServer companion_;
  DeployPlatform deploy_;
  std::shared_ptr<pelkin::storage::StorageManager> zk_;
  std::unique_ptr<test::ChildProcess> proc_;
};

TEST_F(BvtService, PassingVerdictLetsTheStartGoOn) {
  CentreFile("[bvt]\nable = 1\n");
  deploy_.SetStatus(R"({"status":0})");
  deploy_.SetVerdict(R"({"Code":0,"data":{"ms_id":"m"}})");
  // The flags are laid over the section: 2 turns async = 0 into true, the empty project leaves prj
  // from -p in place, and flag-id replaces id9.
  Start("", {}, {"-bvtAsync", "2", "-bvtProject", "", "-bvtId", "flag-id"});
  ASSERT_TRUE(Serving()) << err();
  auto gets = deploy_.StatusRequests();
  ASSERT_EQ(gets.size(), 1u);
  // The name asked for is svc from -s, not the section's service bvtsvc, and idc is the group dx
  // from -g.
  EXPECT_EQ(gets[0].target,
            std::string(peers::deploy::kStatusPath) + "?idc=dx&name=svc&namespace=default");
  auto posts = deploy_.Verifications();
  ASSERT_EQ(posts.size(), 1u);
  // rfind with position 0 returns 0 only if the body starts with this text. The comparison stops
  // before the port, which the test doesn't fix.
  EXPECT_EQ(posts[0].body.rfind(R"({"async":true,"auth_num":0,"callback":"cb","id":"flag-id",)"
                                R"("params":{"eng_ip":"127.0.0.1:)",
                                0),
            0u)
      << posts[0].body;
  // A file read from the centre leaves a copy here; it is the same path that the
  // unreachable-storage test fills by hand.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/pelkinCache/config_bvt.toml.pelkincache"));
  const std::string e = err();
  EXPECT_NE(e.find("bvtVerifier dump:ready:false,gAble:false,gProject:prj,gGroup:dx,"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("cfgFile:15 bytes"), std::string::npos);
  // Verification must begin before serving. If the first text were absent, find would give npos,
  // the largest value, and the comparison would fail.
  EXPECT_LT(e.find("start bvt..."), e.find("blocking for grpcserver.Serve"));
}

// Each case starts a fresh service and compares its exit status and one log line. Status 2 moves
// the verification to the background although the section says async = 0, so that service serves
// first and a bad verdict ends it with 100, where the synchronous one gives 104.
TEST_F(BvtService, VerdictsAndFailuresEndTheProcessWithTheirStatus) {
  struct Case {
    std::string name, status, verdict;
    std::vector<std::string> env, flags;
    bool serves_first;
    int exit;
    std::string line;
  } cases[] = {
      {"failed synchronous verdict",
       R"({"status":0})",
       R"({"code":3})",
       {},
       {},
       false,
       104,
       "bvtCheck: bvt check fail,rst:{Code:3 Data:{MsID: MshID:0} Message:}"},
      {"failed verdict in the background",
       R"({"status":2})",
       R"({"code":3})",
       {},
       {},
       true,
       100,
       "bvtCheck: bvt check fail,rst:{Code:3"},
      {"answer not JSON", R"({"status":0})", "oops", {}, {}, false, 104, "analyze bvtRst failed"},
      {"no status service address",
       R"({"status":0})",
       "{}",
       {"DEPLOY_STATUS_API="},
       {},
       false,
       100,
       "failure"},
      {"deadline from a zero time-out",
       R"({"status":0})",
       "{}",
       {},
       {},
       false,
       102,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verification's own discovery manager connects to ZooKeeper with a 1 s session; on a
    // loaded machine that connection can miss it, and the file then comes from the (empty) cache:
    // "can't find cfg", which no case here is about. Such a run is made once more.
    int status = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      CentreFile("[bvt]\nable = 1\n");
      deploy_.SetStatus(c.status);
      // The background verdict is held back for 1.5 s so that the service can reach serving before
      // the verdict ends it.
      deploy_.SetVerdict(c.verdict, c.serves_first ? 1500ms : 0ms);
      // A zero time-out has to come from the section, because a time-out flag of 0 keeps the
      // configured value.
      if (c.exit == 102) {
        Start(
            "able = 1\nservice = \"bvtsvc\"\nversion = \"1.0.0\"\ncfgFile = \"bvt.toml\"\n"
            "timeout = 0\nplatform = \"" +
                deploy_.platform_url() +
                "\"\nid = \"i\"\ncallback = \"c\"\nasync = 0\nserviceAddress = \"a\"\n",
            c.env, c.flags);
      } else {
        Start("", c.env, c.flags);
      }
      if (c.serves_first) {
        EXPECT_TRUE(Serving()) << err();
      }
      status = proc_->Wait(20s);
      if (status == c.exit || attempt == 1 || Count(err(), "fn:GetRawCfg,err:can't find cfg") == 0)
        break;
    }
    EXPECT_EQ(status, c.exit) << err();
    EXPECT_TRUE(WaitErr(c.line)) << err();
    // These exits run no closers: the shutdown sequence never starts.
    EXPECT_EQ(err().find("about to stop taking calls"), std::string::npos);
  }
}

TEST_F(BvtService, StatusFileSaysCheckingWhileTheVerificationRuns) {
  CentreFile("[bvt]\nable = 1\n");
  deploy_.SetStatus(R"({"status":0})");
  // The verdict is held back long enough for the phase to be read while the verification waits.
  deploy_.SetVerdict(R"({"code":0})", 5000ms);
  // As in the cases above, a run whose 1 s ZooKeeper session was missed on a loaded machine reads
  // the file from the empty cache and verifies nothing; it is made once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Start();
    base::Eventually(
        [&] {
          // Waiting for the request to arrive, rather than for a fixed time, guarantees that the
          // verification is under way when the status file is read.
          return !deploy_.Verifications().empty() ||
                 Count(err(), "fn:GetRawCfg,err:can't find cfg") > 0 || proc_->Ended();
        },
        60s);
    // Only a run that posted nothing and reported the missing file is repeated; it is killed
    // first, so the count below stays at one.
    if (!deploy_.Verifications().empty() || Count(err(), "can't find cfg") == 0) break;
    proc_->Kill();
  }
  ASSERT_EQ(deploy_.Verifications().size(), 1u) << err();
  EXPECT_EQ(test::ReadFile(test::kStatusFile), "bvt_checking");
  EXPECT_TRUE(Serving()) << err();
}

TEST_F(BvtService, SwitchedOffOrDeclinedVerificationLetsTheStartGoOn) {
  struct Case {
    std::string name, file, status, bvt, line;
  } cases[] = {
      {"global switch off", "[bvt]\nable = 0\n", R"({"status":0})", "", "global bvt is disable.\n"},
      {"platform declines", "[bvt]\nable = 1\n", R"({"status":1})", "",
       "deploy platform reject bvt.\n"},
      {"a key missing", "", "", "able = 1\nservice = \"s\"\n",
       "bvt configuration error,bvtServiceErr:<nil>,bvtVersionErr:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case writes no file, so the enabling one from the case before remains in the
    // centre. What stops the verification there is the section without its version key.
    if (!c.file.empty()) CentreFile(c.file);
    deploy_.SetStatus(c.status);
    Start(c.bvt);
    EXPECT_TRUE(Serving()) << err();
    EXPECT_TRUE(WaitErr(c.line)) << err();
    EXPECT_TRUE(deploy_.Verifications().empty());
    proc_->Kill();
  }
  // The requests add up over the three cases: none for the global switch, one for the declining
  // platform, none for the incomplete section.
  EXPECT_EQ(deploy_.StatusRequests().size(), 1u);  // only the declining platform was asked
}

TEST_F(BvtService, CachedFileStandsInWhileTheStorageIsUnreachable) {
  std::filesystem::create_directories(dir_ + "/pelkinCache");
  std::ofstream(dir_ + "/pelkinCache/config_bvt.toml.pelkincache") << "[bvt]\nable = 0\n";
  // Nothing was written to the centre in this test, so the "disable" line below can only come from
  // the cached copy. Both the copy and the storage address must be in place before Start.
  Storage("127.0.0.1:1");
  Start();
  EXPECT_TRUE(Serving()) << err();
  EXPECT_TRUE(WaitErr("global bvt is disable.\n")) << err();
}

}  // namespace
