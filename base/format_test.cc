#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Durations) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } kCases[] = {
      {0ns, "0s"},          {15s, "15s"},          {1500us, "1.5ms"},
      {1us, "1\xC2\xB5s"},  {999ns, "999ns"},      {60s, "1m0s"},
      {3723500ms, "1h2m3.5s"}, {-2s, "-2s"},       {100ms, "100ms"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatDuration(tc.d), tc.want);
  }
}

TEST(FormatTest, FloatsAreShortestRoundTrip) {
  const struct {
    double v;
    const char* want;
  } kCases[] = {
      {0.5, "0.5"},       {1e6, "1e+06"},   {123456, "123456"}, {1e-5, "1e-05"},
      {0.0001, "0.0001"}, {2.5, "2.5"},     {-3, "-3"},         {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},           {1e21, "1e+21"},  {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatFloat(tc.v), tc.want);
  }
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
}

TEST(FormatTest, CompositeValues) {
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::map<std::string, int>{{"k", 1}, {"a", 2}}), "map[a:2 k:1]");
  EXPECT_EQ(V(std::map<int, int>{{10, 1}, {9, 2}}), "map[9:2 10:1]");
  EXPECT_EQ(V(std::unordered_map<std::string, std::string>{{"z", "1"}, {"b", "2"}}), "map[b:2 z:1]");
  Record r{{{"Name", "a"}, {"Port", "80"}}, {}};
  EXPECT_EQ(Sprintf("%v %+v", r, r), "{a 80} {Name:a Port:80}");
  EXPECT_EQ(V(Status()), "<nil>");
  EXPECT_EQ(V(Status("boom", 3)), "boom");
}

TEST(FormatTest, Sprintf) {
  const struct {
    std::string got;
    const char* want;
  } kCases[] = {
      {Sprintf("lack of license -> now:%d,max:%d", 3, 3), "lack of license -> now:3,max:3"},
      {Sprintf("%s=%v", "t", 15s), "t=15s"},
      {Sprintf("%v|%v|%v", true, 2.5, -7), "true|2.5|-7"},
      {Sprintf("%05d|%-3d|%3d", 42, 7, 7), "00042|7  |  7"},
      {Sprintf("%.2f %x %X", 1.005, 255, 255u), "1.00 ff FF"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", std::string("\xff")), "\xff"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& tc : kCases) EXPECT_EQ(tc.got, tc.want);
}

}  // namespace
}  // namespace base
