// The probe program end to end: against the companion stand-in and the test run's ZooKeeper it
// prints the answer, then the handler calls, and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/eventually.h"
#include "pelkin/service_query.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "test/support/node_value.h"
#include "test/support/temp_dir.h"
#include "test/support/child_process.h"
#include "test/support/zk_server.h"
#include "tests/peers/companion/companion_server.h"

namespace {

using namespace std::chrono_literals;

// Gives each test its own ZooKeeper paths, built from the test name and process id, so that tests
// and parallel runs do not see each other's nodes. The subscribe test works under root_, the query
// tests under the path derived from project_.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = "/pelkin_probe_" + name + "_" + std::to_string(getpid());
    project_ = "probe_" + name + "_" + std::to_string(getpid());
    ASSERT_TRUE(companion_.Start());
    companion_.SetAnswer(peers::companion::kStorageInfoPath,
                         {200,
                          peers::companion::StorageInfoBody({test::ZkServers()}, root_ + "/conf",
                                                            root_ + "/svc", "/"),
                          {}});
    zk_ = pelkin::storage::zookeeper::NewZkManager(
        {{"servers", test::ZkServers()}, {"session_timeout", "4000"}}, nullptr);
    ASSERT_TRUE(zk_->Init().ok());
  }
  void TearDown() override {
    (void)zk_->RemoveInRecursive(root_);
    (void)zk_->RemoveInRecursive(pelkin::QueryRootPath(project_, "g"));
  }
  // A failed assertion here leaves only this helper; the test body carries on, and a later wait
  // then reports the missing line.
  void Put(const std::string& path, const std::string& value) {
    ASSERT_TRUE(zk_->SetPathWithData(path, value).ok());
    ASSERT_TRUE(zk_->SetData(path, value).ok());
  }
  std::unique_ptr<test::ChildProcess> Run(const std::vector<std::string>& op) {
    // The options come first because the probe stops reading options at the first word it does not
    // know as one, and takes that word as the operation.
    std::vector<std::string> argv{
        PELKIN_PROBE, "-u",     companion_.url(),      "-p", "p", "-g", "g", "-s",
        "me",         "-cache", dir_.path() + "/cache"};
    argv.insert(argv.end(), op.begin(), op.end());
    return std::make_unique<test::ChildProcess>(
        test::ChildProcess::Options{argv, {}, dir_.path(), Out(), dir_.path() + "/err"});
  }
  std::string Out() const { return dir_.path() + "/out"; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // Reads the whole file afresh on each call. The last line may be half written, which
    // WaitForLine tolerates because it compares complete lines and tries again.
    std::istringstream in(test::ReadFile(Out()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Looks for the line anywhere in the output, so the order of lines is not checked.
  bool WaitForLine(const std::string& line) {
    return base::Eventually([&] {
      auto l = Lines();
      return std::find(l.begin(), l.end(), line) != l.end();
    });
  }

  std::string root_;
  std::string project_;
  ::test::TempDir dir_;
  peers::companion::CompanionServer companion_;
  std::shared_ptr<pelkin::storage::zookeeper::ZkManager> zk_;
};

TEST_F(ProbeTest, SubscribesAndPrintsChangesUntilTerminated) {
  // Written before the probe starts, so this address belongs to the first answer and not to an
  // event.
  Put(root_ + "/svc/svc/1.0/provider/10.0.0.1:1", "");
  auto p = Run({"service", "svc:1.0", "other:2"});
  ASSERT_TRUE(p->started());
  // Nothing was registered for this service, yet it must still get a result line, with an empty
  // list.
  ASSERT_TRUE(WaitForLine("result other 2 []")) << test::ReadFile(dir_.path() + "/err");
  ASSERT_TRUE(WaitForLine("result svc 1.0 [10.0.0.1:1]"));
  // Added only after the result lines were seen, so it has to arrive as a change. The event names
  // just the new address, not the full list.
  Put(root_ + "/svc/svc/1.0/provider/10.0.0.2:2", "");
  ASSERT_TRUE(WaitForLine("OnServiceInstanceChanged svc 1.0 INSTANCEADDED:[10.0.0.2:2]"));
  Put(root_ + "/svc/other/2/conf", pelkin::testing::NodeValue("c", "{\"k\":1}"));
  ASSERT_TRUE(WaitForLine("OnServiceConfigChanged other 2 {\"k\":1}"));
  // The probe blocks SIGTERM and collects it with sigwait, so a signal sent early stays pending
  // and the exit is an orderly 0.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ProbeTest, QueryWatchPrintsEveryVersion) {
  const std::string root = pelkin::QueryRootPath(project_, "g");
  Put(root + "/s1/1.0/provider/A", "");
  // The project queried here differs from the probe's own, which Run fixes as "p".
  auto p = Run({"query", project_, "g"});
  ASSERT_TRUE(WaitForLine("result s1 1.0 [A]")) << test::ReadFile(dir_.path() + "/err");
  Put(root + "/s1/1.0/provider/B", "");
  ASSERT_TRUE(WaitForLine("OnServiceInstanceChanged s1 1.0 INSTANCEADDED:[B]"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// A query over a registry of a few hundred providers follows every node (a data watch each) on a
// fixed set of tasks: the thread count does not grow with the registry.
TEST_F(ProbeTest, QueryOfAFewHundredProvidersKeepsFewThreads) {
  const std::string root = pelkin::QueryRootPath(project_, "g");
  // Makes 14 * 15 = 210 provider nodes. Each service has one version, so 14 result lines are
  // expected.
  constexpr int kServices = 14, kProviders = 15;
  for (int s = 0; s < kServices; ++s)
    for (int a = 0; a < kProviders; ++a)
      ASSERT_TRUE(
          zk_->SetPathWithData(
                 root + "/s" + std::to_string(s) + "/1.0/provider/a" + std::to_string(a), "")
              .ok());
  auto p = Run({"query", project_, "g"});
  ASSERT_TRUE(base::Eventually([&] {
    int results = 0;
    // The comparison adds 1 for a line that begins with "result s" and 0 otherwise.
    for (const auto& l : Lines()) results += l.rfind("result s", 0) == 0;
    return results == kServices;
  })) << test::ReadFile(dir_.path() + "/err");
  // Stays -1 if the status file cannot be read, which the check for more than 0 then catches.
  int threads = -1;
  std::ifstream status("/proc/" + std::to_string(p->pid()) + "/status");
  // "Threads:" is 8 characters long, so substr(8) leaves the blank and the number, and stoi skips
  // the blank.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  EXPECT_GT(threads, 0);
  // The limit lies far below the 210 nodes, so one thread per node would fail the test.
  EXPECT_LE(threads, 64);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ProbeTest, RefusesBadArguments) {
  // In turn: no operation, no service item, an item without a colon, one query argument instead of
  // two, and an unknown operation.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"service"}, {"service", "svc"}, {"query", "p"}, {"list"}};
  for (const auto& op : cases) {
    SCOPED_TRACE(::testing::PrintToString(op));
    auto p = Run(op);
    // Status 2 shows that the arguments were refused before a manager was created; a failing
    // manager would give 1.
    EXPECT_EQ(p->Wait(), 2);
  }
}

}  // namespace
