// The discovery manager against the companion stand-in and the test run's real ZooKeeper.
#include "pelkin/pelkin.h"

#include <gtest/gtest.h>

#include "test/support/zk_server.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "pelkin/errors/errors.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"
#include "tests/peers/companion/companion_server.h"

namespace pelkin {
namespace {

using peers::companion::CompanionServer;
using namespace std::chrono_literals;

std::string ZkServers() { return test::ZkServers(); }

// Keeps each message as one line, level first, so that tests can compare whole lines. The lock is
// needed because the retry task logs from its own thread while a test searches.
struct Recorder : log::Logger {
  void Write(log::Level level, const base::SourceLocation&, std::string_view format,
             const base::FmtArg* args, std::size_t n) override {
    // Indexed by the numeric value of the level, so the order here must follow log::Level.
    static const char* names[] = {"debug", "error", "info", "print", "warn"};
    std::lock_guard lk(mu);
    lines.push_back(std::string(names[static_cast<int>(level)]) + " " +
                    base::SprintfArgs(format, args, n));
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Gives each test its own companion and its own tree in the shared ZooKeeper. zk_ is a session
// separate from the manager's: it can look at nodes independently and still works after the
// manager's connection is closed.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id keep tests and parallel runs apart, as in
    // "/pelkin_mgr_StartRefusals_4711".
    root_ = "/pelkin_mgr_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    GoodAnswer();
    zk_ = storage::zookeeper::NewZkManager({{"servers", ZkServers()}, {"session_timeout", "4000"}},
                                           std::make_shared<Recorder>());
    ASSERT_TRUE(zk_->Init().ok());
  }
  // The result is ignored because some tests, such as StartRefusals, leave nothing under root_ to
  // remove.
  void TearDown() override { (void)zk_->RemoveInRecursive(root_); }

  // Also called in the middle of a test to end an outage that the test set up.
  void GoodAnswer() {
    companion_.SetAnswer(
        peers::companion::kStorageInfoPath,
        {200,
         peers::companion::StorageInfoBody({ZkServers()}, root_ + "/conf", root_ + "/svc", "/"),
         {}});
  }
  // Makes a new MeteData on each call: a start writes the found address into it and StartRefusals
  // clears its fields, so a shared one would carry changes into the next start.
  common::BootConfig Boot() {
    common::BootConfig bc;
    bc.CompanionUrl = companion_.url();
    bc.CachePath = dir_.path() + "/cache";
    bc.ExpireTimeout = 4s;
    bc.MeteData =
        std::make_shared<common::ServiceMeteData>(common::ServiceMeteData{"p", "g", "svc", "", ""});
    return bc;
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failed start the caller gets null.
  std::shared_ptr<PelkinManager> New(std::shared_ptr<Recorder> log = std::make_shared<Recorder>()) {
    ManagerOptions o;
    o.retry_period = 20ms;
    auto m = NewPelkinWithLogger(Boot(), log, o);
    EXPECT_TRUE(m.ok()) << m.status().text();
    return m.ok() ? *m : nullptr;
  }
  // A check that fails counts as absent, so a false result does not tell the two apart.
  bool Exists(const std::string& rel) {
    auto r = zk_->CheckExists(root_ + rel);
    return r.ok() && *r;
  }

  std::string root_;
  ::test::TempDir dir_;
  CompanionServer companion_;
  std::shared_ptr<storage::zookeeper::ZkManager> zk_;
};

TEST_F(ManagerTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(common::BootConfig&)> edit;
    errors::ReturnCode want;
  };
  // The second case breaks two things at once to pin the order: the URL is checked before the
  // project.
  const Case cases[] = {
      {"no url", [](auto& bc) { bc.CompanionUrl.clear(); }, errors::MissCompanionUrl},
      {"no url before no project",
       [](auto& bc) {
         bc.CompanionUrl.clear();
         bc.MeteData->Project.clear();
       },
       errors::MissCompanionUrl},
      {"no project", [](auto& bc) { bc.MeteData->Project.clear(); }, errors::InvalidParam},
      {"no group", [](auto& bc) { bc.MeteData->Group.clear(); }, errors::InvalidParam},
      {"no identity", [](auto& bc) { bc.MeteData = nullptr; }, errors::InvalidParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::BootConfig bc = Boot();
    c.edit(bc);
    auto log = std::make_shared<Recorder>();
    auto m = NewPelkinWithLogger(bc, log);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(errors::IsPelkinError(m.status(), c.want)) << m.status().text();
    // The version is logged before the first check, so even a refused start leaves this line.
    EXPECT_TRUE(log->Has("info pelkin version : 2.0.18"));
  }
  // An own address that cannot be found: its error, no manager.
  common::BootConfig bc = Boot();
  // The .invalid domain is reserved and does not resolve, so the lookup fails whatever network the
  // test runs on. The lookup happens because Boot() leaves the address empty.
  bc.CompanionUrl = "http://nosuchhost.invalid:80";
  auto m = NewPelkinWithLogger(bc, std::make_shared<Recorder>());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().text().rfind("lookup nosuchhost.invalid", 0), 0u) << m.status().text();
}

TEST_F(ManagerTest, SessionTimeoutInWholeMilliseconds) {
  // Nanoseconds in, milliseconds out, with the fraction cut off: 1500000 is 1.5 ms and gives "1".
  // 999999 is positive, so the default does not step in and the division gives "0"; 0 and -5 do
  // get the default of 3 s.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "3000"}, {-5, "3000"}, {1500000, "1"}, {999999, "0"}, {5000000000, "5000"}};
  common::StorageInfo info{{"h1:1", "h2:2"}, "/c", "/s", "/n"};
  for (const auto& [ns, want] : cases) {
    SCOPED_TRACE(ns);
    common::BootConfig bc;
    bc.ExpireTimeout = std::chrono::nanoseconds(ns);
    storage::StorageConfig sc = getStorageConfig(bc, info);
    EXPECT_EQ(sc.Name, "zookeeper");
    // Comparing the whole map also catches a parameter that should not be there.
    EXPECT_EQ(sc.Params,
              (std::map<std::string, std::string>{
                  {"servers", "h1:1,h2:2"}, {"session_timeout", want}, {"zk_node_path", "/n"}}));
  }
}

TEST_F(ManagerTest, ConnectedStartFillsAddressAndCacheDirectory) {
  common::BootConfig bc = Boot();
  bc.CachePath.clear();
  bc.ExpireTimeout = 0ns;
  // The lambda limits the changed working directory to the start itself; the checks below run
  // outside it.
  auto m = [&] {
    ::test::InDir in_dir(dir_.path());  // the cache directory is made relative to it
    return NewPelkinWithLogger(bc, std::make_shared<Recorder>());
  }();
  ASSERT_TRUE(m.ok()) << m.status().text();
  // getcwd reports a path with symbolic links resolved, so the expected path must be made
  // canonical or a linked temporary directory would not match.
  const std::string want_cache = std::filesystem::canonical(dir_.path()).string() + "/pelkincache";
  EXPECT_EQ((*m)->config().CachePath, want_cache);
  EXPECT_TRUE(std::filesystem::is_directory(want_cache));
  EXPECT_EQ((*m)->config().ExpireTimeout, 3s);
  // Readable through the test's own bc because the copy passed to the start shares its MeteData.
  // CachePath and ExpireTimeout were completed in the manager's copy and have to be read from
  // config().
  EXPECT_EQ(bc.MeteData->Address.rfind("127.0.0.1:", 0), 0u) << bc.MeteData->Address;
  EXPECT_NE((*m)->storageMgr(), nullptr);
  EXPECT_EQ(companion_.RecordsOf(peers::companion::kStorageInfoPath).at(0).target,
            "/pelkin/query_zk_info?project=p&group=g&service=svc&version=def");
}

TEST_F(ManagerTest, RegistrationMakesEphemeralProviderAndTellsCompanionInBackground) {
  // The companion holds its answer until it stops: the call must not wait for it.
  companion_.SetAnswer(peers::companion::kRegisterPath, {200, R"({"ret":0})", 60s});
  auto m = New();
  ServicePelkin& s = m->servicePelkin();
  ASSERT_TRUE(s.RegisterServiceWithAddr("10.0.0.5:8080", "1.0.0").ok());
  // The first "svc" is the service root from GoodAnswer, the second the service name; then come
  // version, role and address.
  auto data = zk_->GetData(root_ + "/svc/svc/1.0.0/provider/10.0.0.5:8080");
  ASSERT_TRUE(data.ok()) << data.status().text();
  EXPECT_EQ(*data, "");
  // The request is sent in the background, so it may arrive after the call returned; reading the
  // records without waiting could find none.
  ASSERT_TRUE(companion_.WaitFor(peers::companion::kRegisterPath, 1));
  EXPECT_EQ(companion_.RecordsOf(peers::companion::kRegisterPath)[0].body,
            "project=p&group=g&service=svc&api_version=1.0.0");

  // Twice is allowed; unregistering removes the node, a second time gives the no-node error.
  ASSERT_TRUE(s.RegisterServiceWithAddr("10.0.0.5:8080", "1.0.0").ok());
  // Unregistering takes the version first and the address second, the reverse of registering. Both
  // are strings, so the compiler does not catch a swap.
  ASSERT_TRUE(s.UnRegisterServiceWithAddr("1.0.0", "10.0.0.5:8080").ok());
  EXPECT_FALSE(Exists("/svc/svc/1.0.0/provider/10.0.0.5:8080"));
  EXPECT_FALSE(s.UnRegisterServiceWithAddr("1.0.0", "10.0.0.5:8080").ok());

  // The own address.
  ASSERT_TRUE(s.RegisterService("2.0.0").ok());
  // Built from the address that the start found and stored in the record.
  const std::string own = "/svc/svc/2.0.0/provider/" + m->config().MeteData->Address;
  EXPECT_TRUE(Exists(own));
  ASSERT_TRUE(s.UnRegisterService("2.0.0").ok());
  EXPECT_FALSE(Exists(own));

  // A consumer node, made under the subscription lock.
  {
    std::lock_guard lk(s.locker());
    ASSERT_TRUE(s.registerConsumer({"dst", "2.0.0"}, "10.0.0.9").ok());
    EXPECT_TRUE(
        errors::IsPelkinError(s.registerConsumer({"dst", "2.0.0"}, ""), errors::ServiceMissAddr));
  }
  EXPECT_TRUE(Exists("/svc/dst/2.0.0/consumer/10.0.0.9"));

  // The provider is ephemeral: it goes with the manager's session.
  ASSERT_TRUE(s.RegisterServiceWithAddr("10.0.0.6:1", "1.0.0").ok());
  DestroyPelkin(*m);
  // Polled through the fixture's own session, since the node goes when the server ends the
  // manager's session, not when DestroyPelkin returns.
  EXPECT_TRUE(base::Eventually([&] { return !Exists("/svc/svc/1.0.0/provider/10.0.0.6:1"); }));
  companion_.Stop();  // releases the held answers
}

TEST_F(ManagerTest, RegistrationRefusals) {
  auto m = New();
  struct Case {
    const char* addr;
    const char* version;
    errors::ReturnCode want;
  };
  // With both arguments empty the address error wins, so the address is checked before the
  // version.
  const Case cases[] = {{"", "", errors::ServiceMissAddr},
                        {"", "1.0.0", errors::ServiceMissAddr},
                        {"10.0.0.5:1", "", errors::ServiceMissApiVersion}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + "|" + c.version);
    EXPECT_TRUE(errors::IsPelkinError(m->servicePelkin().RegisterServiceWithAddr(c.addr, c.version),
                                      c.want));
  }
  // The refusal comes before the companion is told, so no request is recorded.
  EXPECT_TRUE(companion_.RecordsOf(peers::companion::kRegisterPath).empty());
}

TEST_F(ManagerTest, WaitingManagerConnectsOnceStorageAnswers) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
  };
  // Each case breaks a different step of connecting: the companion's result code, the form of its
  // answer, the ensemble's address, the node path, and the time the answer takes. All must lead to
  // a waiting manager, not to a failed start.
  const Case cases[] = {
      {"companion answers a failure",
       [&] {
         companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
       }},
      {"companion answers nonsense",
       [&] {
         companion_.SetAnswer(peers::companion::kStorageInfoPath, {500, "<html>", {}});
       }},
      {"ensemble unreachable",
       [&] {
         companion_.SetAnswer(
             peers::companion::kStorageInfoPath,
             {200, peers::companion::StorageInfoBody({"127.0.0.1:1"}, "/c", "/s", "/"), {}});
       }},
      {"ensemble marker not a path",
       [&] {
         companion_.SetAnswer(
             peers::companion::kStorageInfoPath,
             {200, peers::companion::StorageInfoBody({ZkServers()}, "/c", "/s", "marker"), {}});
       }},
      {"companion down",
       [&] {
         companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, "{}", 30s});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    auto log = std::make_shared<Recorder>();
    common::BootConfig bc = Boot();
    bc.ExpireTimeout = 1s;
    ManagerOptions o;
    o.retry_period = 20ms;
    // The 100 ms limits turn the answer held for 30 s in the last case into a quick failure; New()
    // has no way to pass such a client.
    o.client = std::make_shared<utils::httputil::Client>(
        utils::httputil::ClientOptions{100ms, 100ms, 1 << 20});
    auto r = NewPelkinWithLogger(bc, log, o);
    ASSERT_TRUE(r.ok()) << r.status().text();
    auto m = *r;
    EXPECT_TRUE(log->Has("info init zk err retry"));
    EXPECT_EQ(m->storageMgr(), nullptr);
    // Both arguments are empty, yet the answer is the connection error: without a storage the call
    // ends before it looks at them.
    EXPECT_TRUE(errors::IsPelkinError(m->servicePelkin().RegisterServiceWithAddr("", ""),
                                      errors::ZkConnectionLoss));
    EXPECT_TRUE(errors::IsPelkinError(m->servicePelkin().UnRegisterService("1.0.0"),
                                      errors::ZkConnectionLoss));

    // The next retry, at most about 20 ms away, picks up this answer.
    GoodAnswer();
    ASSERT_TRUE(base::Eventually([&] { return m->storageMgr() != nullptr; }));
    // The manager publishes its new storage a moment before it hands it to the discovery side;
    // until then a registration still finds no connection.
    ASSERT_TRUE(base::Eventually(
        [&] { return m->servicePelkin().RegisterServiceWithAddr("10.0.0.7:1", "1.0.0").ok(); }));
    EXPECT_TRUE(Exists("/svc/svc/1.0.0/provider/10.0.0.7:1"));
    // All cases share root_, so a node left behind could satisfy the Exists check of the next
    // case.
    ASSERT_TRUE(m->servicePelkin().UnRegisterServiceWithAddr("1.0.0", "10.0.0.7:1").ok());
  }
}

TEST_F(ManagerTest, DestroyedWaitingManagerNeverConnects) {
  companion_.SetAnswer(peers::companion::kStorageInfoPath, {200, R"({"ret":1})", {}});
  // Time stands still until Advance, so no retry can slip in before DestroyPelkin. Declared before
  // the manager because it must outlive it.
  base::FakeClock clock;
  ManagerOptions o;
  o.clock = &clock;
  auto r = NewPelkinWithLogger(Boot(), std::make_shared<Recorder>(), o);
  ASSERT_TRUE(r.ok());
  auto m = *r;
  clock.WaitForSleepers(1);  // the retry task waits for its first tick
  DestroyPelkin(*m);
  // With a good answer in place, a retry that still ran would reach the companion and show up in
  // its records.
  GoodAnswer();
  clock.Advance(1h);
  m.reset();  // joins the retry task
  // The single record is the request made by the start itself.
  EXPECT_EQ(companion_.RecordsOf(peers::companion::kStorageInfoPath).size(), 1u);
}

TEST_F(ManagerTest, EachManagerKeepsItsOwnLogger) {
  auto first_log = std::make_shared<Recorder>();
  auto first = New(first_log);
  auto second_log = std::make_shared<Recorder>();
  auto second = New(second_log);
  ASSERT_TRUE(first && second);
  (void)first->servicePelkin().RegisterServiceWithAddr("10.0.0.8:1", "");
  // The empty version makes the first manager log this refusal; finding the line in the second log
  // would mean that the managers share a logger.
  EXPECT_TRUE(first_log->Has("info [registerService] apiversion not exist"));
  EXPECT_FALSE(second_log->Has("info [registerService] apiversion not exist"));
}

}  // namespace
}  // namespace pelkin
