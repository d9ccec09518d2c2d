#pragma once
// The set-up of the SDK's tests against the test run's ZooKeeper and the centre's HTTP stand-in:
// a fresh working directory, the test's own root node (removed afterwards), the companion
// serving the path, ZooKeeper-address and feedback services, and the SDK's process-wide state
// put back after each test (host lists, the started flag, the connect wait, the back-off of the
// recovery and the ZooKeeper library's repeat limit), so that tests pass alone, whole and
// shuffled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tarvel/tarvel.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_test_util.h"
#include "tarvel/tarvel_zkcli.h"
#include "test/support/zk_admin.h"
#include "tests/peers/companion/companion_server.h"

namespace tarvel::testing {

inline constexpr char kPathGet[] = "/tarvel/v1/path/get.do";
inline constexpr char kZooQuery[] = "/tarvel/v1/zkaddrs/query.do";
inline constexpr char kFeedback[] = "/tarvel/v1/update/feedback.do";

class CentreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin_.up());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::string("/tarvel_") + info->test_suite_name() + "_" + info->name() + "_" +
            std::to_string(::getpid());
    for (const char* path : {kPathGet, kZooQuery, kFeedback}) companion_.AddPath(path);
    ASSERT_TRUE(companion_.Start());
    http_ = "127.0.0.1:" + std::to_string(companion_.port());
    tarvel_hosts() = TarvelHosts();
    TEST_ClearZooLogLimit();  // the library's lines of earlier tests are not this
                              // one's
  }
  void TearDown() override {
    TarvelFini();
    tarvel_hosts() = TarvelHosts();
    admin_.Remove(root_);
    tarvel_options().zk_connect_wait = saved_wait_;
  }
  std::string SdkLog() const { return ReadFile("log/libTarvel.log"); }

  SdkCaseDir dir_;
  ZkAdmin admin_;
  peers::companion::CompanionServer companion_;
  std::string root_;
  std::string http_;

 private:
  const std::chrono::milliseconds saved_wait_ = tarvel_options().zk_connect_wait;
};

}  // namespace tarvel::testing
