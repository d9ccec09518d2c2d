/*
 * Compares formatted durations, floats, containers, printf-style text and times with exact
 * expected strings. Most tests walk a table of inputs and wanted texts. Time layouts are spelled
 * with the reference moment 2006-01-02 15:04:05, which the time tests also use as their input. The
 * local zone test changes the process-wide TZ variable, so it has to restore it before it ends.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

// 3723500ms is 3723.5 s: 3600 make the hour, 120 the two minutes, and 3.5 s remain. Below one
// second the unit shrinks instead, so 1500us reads 1.5ms.
TEST(FormatTest, Durations) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } kCases[] = {
      {0ns, "0s"},      {15s, "15s"},  {1500us, "1.5ms"},       {1us, "1\xC2\xB5s"},
      {999ns, "999ns"}, {60s, "1m0s"}, {3723500ms, "1h2m3.5s"}, {-2s, "-2s"},
      {100ms, "100ms"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatDuration(tc.d), tc.want);
  }
}

// 0.1 + 0.2 needs 17 digits, because 0.3 would read back as a different double.
TEST(FormatTest, FloatsAreShortestRoundTrip) {
  const struct {
    double v;
    const char* want;
  } kCases[] = {
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {-3, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(FormatFloat(tc.v), tc.want);
  }
  // Widened to double, 0.1f would need 0.10000000149011612 to round-trip, so floats have their own
  // function.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
}

TEST(FormatTest, CompositeValues) {
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::map<std::string, int>{{"k", 1}, {"a", 2}}), "map[a:2 k:1]");
  // Keys sort as numbers: as text, 10 would come before 9.
  EXPECT_EQ(V(std::map<int, int>{{10, 1}, {9, 2}}), "map[9:2 10:1]");
  // An unordered_map has no fixed iteration order, so this text is stable only with sorted keys.
  EXPECT_EQ(V(std::unordered_map<std::string, std::string>{{"z", "1"}, {"b", "2"}}),
            "map[b:2 z:1]");
  Record r{{{"Name", "a"}, {"Port", "80"}}, {}};
  EXPECT_EQ(Sprintf("%v %+v", r, r), "{a 80} {Name:a Port:80}");
  EXPECT_EQ(V(Status()), "<nil>");
  EXPECT_EQ(V(Status("boom", 3)), "boom");
}

// 1.005 is stored slightly below its decimal value, so two places give 1.00. Missing and surplus
// arguments appear as markers in the text.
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

namespace base {
namespace {

// Nines drop trailing zeros, and the whole fraction when it is zero; zeros keep a fixed width and
// cut rather than round, so .120999 prints .120. One millisecond before the epoch must borrow from
// the seconds to give 59.999.
TEST(FormatTimeTest, Layouts) {
  using namespace std::chrono;
  // 2006-01-02 15:04:05.120000000 UTC
  const system_clock::time_point t = system_clock::from_time_t(1136214245) + milliseconds(120);
  struct Case {
    const char* layout;
    system_clock::time_point at;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04:05.999999999 -0700 MST", t, "2006-01-02 15:04:05.12 +0000 UTC"},
      {"2006-01-02 15:04:05.999999999 -0700 MST", t - milliseconds(120),
       "2006-01-02 15:04:05 +0000 UTC"},
      {"2006-01-02 15:04:05.000000000", t + nanoseconds(3), "2006-01-02 15:04:05.120000003"},
      {"2006-01-02T15:04:05.000Z0700", t + microseconds(999), "2006-01-02T15:04:05.120Z"},
      {"2006-01-02T15-04-05.000", t, "2006-01-02T15-04-05.120"},
      {"2006/01/02 15:04:05 ", t, "2006/01/02 15:04:05 "},
      {"at 15h", t, "at 15h"},
      {"2006-01-02 15:04:05.000", system_clock::from_time_t(0) - milliseconds(1),
       "1969-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FormatTime(c.at, c.layout, /*utc=*/true), c.want);
  }
}

TEST(FormatTimeTest, LocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-8", 1);  // eight hours east of UTC, no daylight saving
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(1136214245);
  EXPECT_EQ(FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST"),
            "2006-01-02 23:04:05 +0800 XST");
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.000Z0700"), "2006-01-02T23:04:05.000+0800");
  // A null pointer means TZ was unset, which differs from set but empty.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace base
