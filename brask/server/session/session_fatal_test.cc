// The default fatal handler really ends the process (kept out of the ThreadSanitizer set:
// death tests fork a process that runs the manager's tasks).
#include <gtest/gtest.h>

#include <chrono>

#include "brask/server/session/session_manager.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<SessionManager> MakeWithStrategy(int strategy) {
  auto r = NewSessionManager({WithSessionManagerTaskSize(1), WithSessionManagerMaxLic(1),
                              WithSessionManagerTimeout(1s), WithSessionManagerRollTime(1s),
                              WithSessionManagerStrategy(strategy)});
  return r.ok() ? *r : nullptr;
}

TEST(SessionManagerDeathTest, IllegalStrategyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)MakeWithStrategy(7)->Update(), ::testing::ExitedWithCode(1),
              "the strategy->7 is illegal");
  EXPECT_EXIT((void)MakeWithStrategy(-1)->LoginOut("id"), ::testing::ExitedWithCode(1),
              "the strategy->-1 is illegal");
}

}  // namespace
}  // namespace brask::server
