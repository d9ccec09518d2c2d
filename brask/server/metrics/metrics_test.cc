/*
 * Tests the metrics command end to end: samples go into real windows driven by a fake clock, a run
 * copies them into a registry, and the tests look for exact lines in the returned text. Each
 * fixture test has its own clock, registry and command, so no series carry over between them. The
 * registry starts uninitialised; a test calls Ready to initialise it and register the windows, or
 * leaves that out to see the switched-off behaviour.
 */
#include "brask/server/metrics/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brask::server {
namespace {

using namespace std::chrono_literals;
using gauge::Registry;
using gauge::WithMetricsClass;
using gauge::WithMetricsCode;
using gauge::WithMetricsType;

// The exposition's series lines (no comments) or its comment lines, sorted.
std::vector<std::string> Lines(const std::string& text, bool comments) {
  // Sorting makes the comparison independent of the order in which the registry writes its series.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && (l[0] == '#') == comments) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// The labels that the initEx call in Ready produces, in sorted order.
const char kId[] = "cs=\"3s\",idc=\"dx\",name=\"svc\",sub=\"xxx\"";

// One series line with the identity labels and `extra` (name -> value), labels sorted by name
// as the writer orders them.
std::string Series(const std::string& name, const std::map<std::string, std::string>& extra,
                   const std::string& value) {
  std::map<std::string, std::string> labels{
      {"cs", "3s"}, {"idc", "dx"}, {"name", "svc"}, {"sub", "xxx"}};
  labels.insert(extra.begin(), extra.end());
  std::string out = name + "{";
  // The first label follows the brace directly; each later one gets a comma before it.
  for (const auto& [k, v] : labels) out += (out.back() == '{' ? "" : ",") + k + "=\"" + v + "\"";
  return out + "} " + value;
}

struct MetricsTest : ::testing::Test {
  // Declared first and so destroyed last: the windows run on this clock, and cmd may hold the last
  // references to them.
  base::FakeClock clock;
  Registry reg;
  MetricsCommand cmd{reg};
  std::shared_ptr<delayWindow> delay = std::make_shared<delayWindow>();
  std::shared_ptr<errCodeWindow> codes = std::make_shared<errCodeWindow>();
  void SetUp() override {
    ASSERT_TRUE(delay->Init(1s, 60, clock).ok());
    ASSERT_TRUE(codes->Init(1s, 60, clock).ok());
    // Waits until two sleepers are parked on the clock, so that a later Advance finds them there.
    clock.WaitForSleepers(2);
  }
  void Ready() {
    ASSERT_TRUE(reg.initEx("xxx", "svc", "dx", "3s").ok());
    cmd.AddSlidingDelayWindows(delay);
    cmd.AddSlidingErrCodeWindows(codes);
  }
};

TEST_F(MetricsTest, OffAnswersEmpty) {
  cmd.AddSlidingDelayWindows(delay);
  delay->setDur(5);
  EXPECT_EQ(cmd.Run(3), "");
  EXPECT_FALSE(reg.toBuffer().has_value());
  EXPECT_TRUE(reg.withLabelValues(1, {WithMetricsClass("module_delay")}).ok());  // does nothing
}

TEST_F(MetricsTest, NoCallYet) {
  Ready();
  const std::string out = cmd.Run(0);
  // The delay rows appear even for an empty window and read 0, while module_request has no series
  // until some code is counted.
  EXPECT_EQ(Lines(out, false),
            (std::vector<std::string>{Series("concurrent_statistics", {}, "0"),
                                      Series("module_delay", {{"type", "avg"}}, "0"),
                                      Series("module_delay", {{"type", "max"}}, "0"),
                                      Series("module_delay", {{"type", "min"}}, "0"),
                                      Series("module_delay", {{"type", "qps"}}, "0")}))
      << out;
  const auto types = Lines(out, true);
  EXPECT_NE(std::find(types.begin(), types.end(), "# TYPE module_delay gauge"), types.end()) << out;
  EXPECT_EQ(out.find("module_request"), std::string::npos);
  EXPECT_EQ(out.find("eng_auth"), std::string::npos);
}

TEST_F(MetricsTest, SeriesFollowTheWindows) {
  Ready();
  // All 120 samples fall at one instant: i below 117 gives 117 zeros and 3 of 10110. Over the 60 s
  // window, 120 delays make a qps of 2.
  for (int i = 0; i < 120; ++i) {
    delay->setDur(10000000);
    codes->setErrCode(i < 117 ? 0 : 10110);
  }
  std::string out = cmd.Run(2);
  auto lines = Lines(out, false);
  // Captures lines by reference, so it also searches the second run's output once lines is
  // reassigned.
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has(Series("module_request", {{"code", "0"}, {"type", "passive"}}, "117"))) << out;
  EXPECT_TRUE(has(Series("module_request", {{"code", "10110"}, {"type", "passive"}}, "3"))) << out;
  EXPECT_TRUE(has(Series("module_delay", {{"type", "max"}}, "10000000"))) << out;
  EXPECT_TRUE(has(Series("module_delay", {{"type", "qps"}}, "2"))) << out;
  EXPECT_TRUE(has(Series("concurrent_statistics", {}, "2"))) << out;

  // Code 10110 leaves the window: its series reads 0, not its last count.
  clock.Advance(30s);
  codes->setErrCode(0);
  clock.Advance(31s);
  out = cmd.Run(0);
  lines = Lines(out, false);
  EXPECT_TRUE(has(Series("module_request", {{"code", "0"}, {"type", "passive"}}, "1"))) << out;
  EXPECT_TRUE(has(Series("module_request", {{"code", "10110"}, {"type", "passive"}}, "0"))) << out;
  EXPECT_TRUE(has(Series("module_delay", {{"type", "max"}}, "0"))) << out;
}

TEST_F(MetricsTest, RepeatInitIsRefusedAndChangesNothing) {
  Ready();
  base::Status st = reg.initEx("other", "svc2", "x", "y");
  EXPECT_EQ(st.text(), "metrics repeat initialization");
  EXPECT_EQ(st.text(), gauge::MetricsRepeatInit().text());
  // The text still carries the first identity, so the refused call did not replace any label.
  EXPECT_NE(cmd.Run(0).find(kId), std::string::npos);
}

TEST_F(MetricsTest, UnknownClassIsRefused) {
  Ready();
  EXPECT_EQ(reg.withLabelValues(1, {WithMetricsClass("nope")}).text(), "param err");
  EXPECT_EQ(reg.withLabelValuesItem("module_delay", {"a"}, 1).text(), "param err");
  EXPECT_TRUE(reg.withLabelValues(4, {WithMetricsClass("module_request"),
                                      WithMetricsType("passive"), WithMetricsCode("5")})
                  .ok());
  // Reads the registry directly, since the value was set without a run of the command.
  EXPECT_NE(
      reg.toBuffer()->find(Series("module_request", {{"code", "5"}, {"type", "passive"}}, "4")),
      std::string::npos);
}

// The fixture initialises only its own registry, so the process-wide one is still not ready here.
TEST(MetricsGlobalTest, ProcessWideCommandIsOffUntilInit) {
  EXPECT_EQ(metrics({{"cmd", "metrics"}}, 1), "");
}

}  // namespace
}  // namespace brask::server
