/*
 * Checks the debug switch, the process-wide debug logger, the layout of printed lines and the exit
 * status of Fatalf. Lines are captured by giving a logger an output that appends to a vector,
 * except for Fatalf, whose text is read from standard error.
 */
#include "brask/utils/std_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "test/support/like.h"

namespace brask::utils {
namespace {

using test::Like;

TEST(StdLoggerTest, DebugSwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false},   {"1 ", false},
               {"", false}, {" 1", false},   {nullptr, false}};
  for (const auto& c : cases)
    EXPECT_EQ(DebugSwitchOn(c.value), c.on) << (c.value ? c.value : "unset");
}

TEST(StdLoggerTest, DebugLoggerFollowsTheEnvironment) {
  // This program runs with BRASK-DEBUG set by the test definition (see foundation.cmake).
  const char* v = std::getenv("BRASK-DEBUG");
  EXPECT_EQ(dbgLoggerStd().able(), DebugSwitchOn(v));
  if (dbgLoggerStd().able()) {
    EXPECT_EQ(dbgLoggerStd().logger().Prefix(), "debug=>");
    std::vector<std::string> got;
    dbgLoggerStd().logger().SetOutput([&](std::string_view l) { got.emplace_back(l); });
    dbgLoggerStd().Printf("x=%d", 5);
    // The logger outlives this test and its output refers to the local vector, so the output must
    // be reset before got goes away.
    dbgLoggerStd().logger().SetOutput(nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("debug=>", 0), 0u);
  }
}

TEST(StdLoggerTest, LinesCarryPrefixDateAndTime) {
  LoggerStderr l("pre ");
  std::vector<std::string> got;
  l.SetOutput([&](std::string_view line) { got.emplace_back(line); });
  l.Printf("n=%d", 3);
  l.Printf("ends\n");
  l.Println("a", 1, 2);
  // Print sets a blank only between 1 and 2, while Println above sets one between all operands.
  l.Print("a", 1, 2, "b");
  DbgLoggerStd off(false, "debug=>");
  off.Printf("never");
  ASSERT_EQ(got.size(), 4u);
  for (const auto& g : got) EXPECT_TRUE(Like(g, "pre ####/##/## ##:##:## *\n")) << g;
  EXPECT_EQ(got[0].substr(got[0].size() - 4), "n=3\n");
  EXPECT_EQ(got[1].substr(got[1].size() - 5), "ends\n");  // no second line feed
  EXPECT_EQ(got[2].substr(got[2].size() - 6), "a 1 2\n");
  EXPECT_EQ(got[3].substr(got[3].size() - 6), "a1 2b\n");
}

TEST(StdLoggerDeathTest, FatalfExitsWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(loggerStd().Fatalf("fatal %s", "stop"), testing::ExitedWithCode(1), "fatal stop");
}

}  // namespace
}  // namespace brask::utils
