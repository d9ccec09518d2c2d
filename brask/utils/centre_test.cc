// Configuration mode 1: Configure objects over files of the configuration centre, against the
// companion stand-in and the test run's real ZooKeeper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/eventually.h"
#include "brask/utils/config.h"
#include "brask/utils/find_manger.h"
#include "pelkin/errors/errors.h"
#include "pelkin/pelkin.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/node_value.h"
#include "test/support/service_lines.h"
#include "test/support/temp_dir.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace brask::utils {
namespace {

using namespace std::chrono_literals;
using peers::companion::kConfigFeedbackPath;

// Tests Configure objects from outside: a companion server says where storage lies, and a live
// ZooKeeper holds the files under a root of the case's own. Put writes a file version with a push
// id, the objects under test load it and report to the companion, and FeedbackArrives looks for
// that report. Since pushes arrive asynchronously, a case waits for the feedback or polls a value
// before it compares anything that depends on them.
class CentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id together keep cases and parallel runs apart on a shared ZooKeeper,
    // and let TearDown remove the whole tree.
    root_ = "/brask_centre_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    GoodAnswer();
    zk_ = pelkin::storage::zookeeper::NewZkManager(
        {{"servers", test::ZkServers()}, {"session_timeout", "4000"}}, nullptr);
    ASSERT_TRUE(zk_->Init().ok());
  }
  void TearDown() override { (void)zk_->RemoveInRecursive(root_); }

  // Separate from SetUp so that a case can install a failing answer and later bring storage back
  // by calling this again.
  void GoodAnswer() {
    companion_.SetAnswer(peers::companion::kStorageInfoPath,
                         {200,
                          peers::companion::StorageInfoBody({test::ZkServers()}, root_ + "/conf",
                                                            root_ + "/svc", "/"),
                          {}});
  }
  void Put(const std::string& name, const std::string& push_id, const std::string& text) {
    const std::string path = root_ + "/conf/" + name;
    const std::string value = pelkin::testing::NodeValue(push_id, text);
    // Put serves the first version of a file as well as later pushes, so it makes the path and
    // then writes the data. Both calls carry the same value, so the node ends up the same either
    // way.
    ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
    ASSERT_TRUE(zk_->SetData(path, value).ok());
  }
  // Each call gives a new option with the same project, group, service and version, so options
  // differ only in file name and cache flag. The cache directory belongs to the case, so no cached
  // copy leaks in from another.
  std::shared_ptr<CfgOption> Option(const std::string& name, bool cache_config = false) {
    return NewCfgOption({WithCfgName(name), WithCfgPrj("p"), WithCfgGroup("g"),
                         WithCfgService("svc"), WithCfgVersion("1.0"), WithCfgURL(companion_.url()),
                         WithCfgCachePath(dir_.path()), WithCfgCacheConfig(cache_config)});
  }
  // True once a feedback with this push id and load status has arrived.
  bool FeedbackArrives(const std::string& push_id, int load_status) {
    return base::Eventually([&] {
      // The separators are part of the match: push id p1 does not match p10, and load status 1
      // does not match -1.
      for (const auto& r : companion_.RecordsOf(kConfigFeedbackPath))
        if (r.body.starts_with("push_id=" + push_id + "&") &&
            r.body.find("&load_status=" + std::to_string(load_status) + "&") != std::string::npos)
          return true;
      return false;
    });
  }

  std::string root_;
  ::test::TempDir dir_;
  peers::companion::CompanionServer companion_;
  // The test's own client, apart from the managers under test; it plays the side that publishes
  // files and service nodes.
  std::shared_ptr<pelkin::storage::zookeeper::ZkManager> zk_;
};

TEST_F(CentreTest, ObjectsFollowTheirFiles) {
  Put("svc.toml", "p1", "[a]\nv = 1\n");
  Put("other.toml", "o1", "[o]\nname = \"first\"\n");
  auto opt = Option("svc.toml");
  auto c = NewCfg(kCfgCentre, opt);
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(*(*c)->GetInt("a", "v"), 1);
  // NewCfg leaves its results in the option it was given: the mode and the manager, which later
  // options can share. The 5 s of stmout must also reach the manager as ExpireTimeout.
  EXPECT_EQ(opt->mode, kCfgCentre);
  EXPECT_EQ(opt->tick, 50s);
  EXPECT_EQ(opt->stmout, 5s);
  ASSERT_NE(opt->fm, nullptr);
  EXPECT_EQ(opt->fm->manager().config().ExpireTimeout, 5s);
  // The copy is written although this option was made with cache_config false.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/config_svc.toml.pelkincache"));

  // A second object over the same option reuses the manager.
  const auto fm = opt->fm;
  auto again = NewCfg(kCfgCentre, opt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(opt->fm, fm);
  EXPECT_NE(again->get(), c->get());

  // Another file of the same identity, on the same manager.
  auto other_opt = Option("other.toml");
  // No NewCfg has run on this option, so mode and manager are filled in by hand before GenNewCfg
  // takes it.
  other_opt->mode = kCfgCentre;
  other_opt->fm = fm;
  auto other = (*c)->GenNewCfg(other_opt);
  ASSERT_TRUE(other.ok()) << other.status().text();
  EXPECT_EQ(*(*other)->GetString("o", "name"), "first");

  // A push replaces text and table at once, in every object of the file and only there.
  Put("svc.toml", "p2", "[a]\nv = 2\n");
  ASSERT_TRUE(FeedbackArrives("p2", 1));
  // The feedback shows that the file was loaded, not that both objects have taken it over, so each
  // one is polled.
  for (auto* obj : {&*c, &*again})
    EXPECT_TRUE(base::Eventually([&] { return (*obj)->GetRawCfg() == "[a]\nv = 2\n"; }));
  // Needs no polling: text and table change together, so an object that shows the new text must
  // also give the new number.
  EXPECT_EQ(*(*c)->GetInt("a", "v"), 2);
  EXPECT_EQ(*(*other)->GetString("o", "name"), "first");

  // A push with a TOML error is refused; the old values stay.
  Put("svc.toml", "p3", "[a\nv = 3\n");
  // The unclosed [a cannot be parsed, and the refusal is reported with load status -1. Waiting for
  // it matters: without it the checks below could pass merely because the push had not arrived
  // yet.
  ASSERT_TRUE(FeedbackArrives("p3", -1));
  EXPECT_EQ(*(*again)->GetInt("a", "v"), 2);
  EXPECT_EQ(*(*c)->GetInt("a", "v"), 2);
  EXPECT_EQ((*c)->GetRawCfg(), "[a]\nv = 2\n");

  Put("other.toml", "o2", "[o]\nname = \"second\"\n");
  ASSERT_TRUE(FeedbackArrives("o2", 1));
  EXPECT_TRUE(base::Eventually([&] { return *(*other)->GetString("o", "name") == "second"; }));
  EXPECT_EQ(*(*c)->GetInt("a", "v"), 2);

  // A file missing in the centre: the discovery client's error, unchanged.
  auto missing_opt = Option("missing.toml");
  missing_opt->fm = fm;
  auto missing = NewCfg(kCfgCentre, missing_opt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), 10101) << missing.status().text();

  // The same option was accepted above with group g, so the group alone causes this refusal,
  // although the message speaks of the mode.
  other_opt->group = "h";
  EXPECT_EQ((*c)->GenNewCfg(other_opt).status().text(), "GenNewCfg | CfgMode Not Support");
}

TEST_F(CentreTest, StorageDownThenUp) {
  // The request itself succeeds, but the body names no servers or paths, so the files cannot be
  // reached even though ZooKeeper is up.
  companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
  // No cached copy: "File not found".
  auto none = NewCfg(kCfgCentre, Option("a.toml"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status(), ECFGNOTFOUND());

  // Cached copies: two objects on one manager start from them; once storage answers, each
  // gets its own file from the centre.
  Put("a.toml", "a1", "[f]\nname = \"a from centre\"\n");
  Put("b.toml", "b1", "[f]\nname = \"b from centre\"\n");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // NewCfg reads it. Cached and central texts differ, which makes the source of a value visible.
  std::ofstream(dir_.path() + "/config_a.toml.pelkincache") << "[f]\nname = \"a cached\"\n";
  std::ofstream(dir_.path() + "/config_b.toml.pelkincache") << "[f]\nname = \"b cached\"\n";
  auto a_opt = Option("a.toml", true);
  auto a = NewCfg(kCfgCentre, a_opt);
  ASSERT_TRUE(a.ok()) << a.status().text();
  auto b_opt = Option("b.toml", true);
  b_opt->mode = kCfgCentre;
  b_opt->fm = a_opt->fm;
  auto b = (*a)->GenNewCfg(b_opt);
  ASSERT_TRUE(b.ok()) << b.status().text();
  EXPECT_EQ(*(*a)->GetString("f", "name"), "a cached");
  EXPECT_EQ(*(*b)->GetString("f", "name"), "b cached");

  // From here on no object is created again; the existing ones must find the storage by
  // themselves.
  GoodAnswer();
  ASSERT_TRUE(base::Eventually([&] { return *(*b)->GetString("f", "name") == "b from centre"; }));
  ASSERT_TRUE(base::Eventually([&] { return *(*a)->GetString("f", "name") == "a from centre"; }));
  // Read once more after a has its central text: loading a's file on the shared manager must not
  // have overwritten b.
  EXPECT_EQ(*(*b)->GetString("f", "name"), "b from centre");
}

TEST_F(CentreTest, ServiceOperationsPassThrough) {
  // Below the service root the path runs service, version, provider, address, so the second svc is
  // the service name. The address is the node's own name, which is why the data can be empty.
  const std::string dir = root_ + "/svc/svc/1.0/provider/10.0.0.1:1";
  ASSERT_TRUE(zk_->SetPathWithData(dir, "").ok());
  auto opt = Option("svc.toml");
  auto fm = NewPelkin(*opt);
  ASSERT_TRUE(fm.ok()) << fm.status().text();
  auto h = std::make_shared<pelkin::testing::ServiceRecorder>();
  auto r = (*fm)->UseSrvAndSub("1.0", "svc", h);
  ASSERT_TRUE(r.ok()) << r.status().text();
  // Results are keyed by name and version joined with an underscore, the same form that UnSubSrv
  // needs below.
  ASSERT_TRUE(r->contains("svc_1.0"));
  EXPECT_EQ(r->at("svc_1.0").ProviderList->at(0)->Addr, "10.0.0.1:1");
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/svc/svc/1.0/provider/10.0.0.2:2", "").ok());
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 1.0 INSTANCEADDED:[10.0.0.2:2]"));

  // A subscription is dropped by its name and version only: after that its changes reach
  // nobody, while another subscription's, made later, still arrive.
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/svc/other/1.0/provider/10.0.0.9:9", "").ok());
  ASSERT_TRUE((*fm)->UseSrvAndSub("1.0", "other", h).ok());
  EXPECT_TRUE((*fm)->UnSubSrv("svc").ok());
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/svc/svc/1.0/provider/10.0.0.3:3", "").ok());
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged svc 1.0 INSTANCEADDED:[10.0.0.3:3]"));
  EXPECT_TRUE((*fm)->UnSubSrv("svc_1.0").ok());
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/svc/svc/1.0/provider/10.0.0.4:4", "").ok());
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/svc/other/1.0/provider/10.0.0.8:8", "").ok());
  ASSERT_TRUE(h->WaitFor("OnServiceInstanceChanged other 1.0 INSTANCEADDED:[10.0.0.8:8]"));
  EXPECT_FALSE(h->Has("OnServiceInstanceChanged svc 1.0 INSTANCEADDED:[10.0.0.4:4]"));
  pelkin::ServicePelkin& s = (*fm)->manager().servicePelkin();

  // The discovery client's errors come back unchanged.
  EXPECT_TRUE(pelkin::errors::IsPelkinError((*fm)->QueryService("", "g").status(),
                                            pelkin::errors::InvalidParam));
  EXPECT_TRUE(pelkin::errors::IsPelkinError((*fm)->QueryServiceWatch("p", "", h).status(),
                                            pelkin::errors::InvalidParam));
  auto q = (*fm)->QueryService("p", "g");
  // Compares with the same call made directly on the underlying client, so the check holds
  // whatever that client answers, as long as the wrapper leaves the text alone.
  EXPECT_EQ(q.status().text(), s.QueryService("p", "g").status().text());
}

}  // namespace
}  // namespace brask::utils
