// The metering logger: levels, the two line forms, entry keys, sampling and the file output.
#include "calc/internal/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test/support/temp_dir.h"

namespace calc::logger {
namespace {

std::string TempPath(const test::TempDir& dir, const std::string& name) {
  return dir.path() + "/" + name;
}

// Needs no Sync before it: the file sink passes each line straight to write, so a reader sees it
// at once.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "2026-05-01T10:00:00.123+0200": d stands for a digit, s for the zone's sign.
bool LooksLikeIsoTime(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddsdddd";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char want = shape[i];
    // The cast matters because isdigit is undefined for negative char values. Characters of shape
    // other than d and s must match exactly.
    if (want == 'd'   ? !std::isdigit(static_cast<unsigned char>(t[i]))
        : want == 's' ? (t[i] != '+' && t[i] != '-')
                      : t[i] != want) {
      return false;
    }
  }
  return true;
}

TEST(CalcLoggerTest, LevelsAndLineForms) {
  const test::TempDir tmp("calc_logger");
  struct Case {
    std::string level, format;
    bool debug_written, info_written, json;
  };
  // "Info" shows that level names are case-sensitive and fall back to info. The format column is
  // mapped by the test itself: only the exact text "json" selects JSON.
  const std::vector<Case> cases = {
      {"debug", "json", true, true, true},  {"info", "json", false, true, true},
      {"Info", "json", false, true, true},  {"warn", "json", false, false, true},
      {"", "normal", false, true, false},   {"info", "", false, true, false},
      {"info", "JSON", false, true, false},
  };
  // The counter gives each case its own file; loggers append, so a shared one would mix the
  // counts.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.format);
    const std::string path = TempPath(tmp, "levels" + std::to_string(n++));
    auto log = NewLogger(
        {c.level, path, false, c.format == "json" ? LogFormat::kJSON : LogFormat::kConsole});
    ASSERT_TRUE(log.ok()) << log.status().text();
    (*log)->Debug("d");
    (*log)->Info("i", {{"k", "v"}});
    (*log)->Error("e");
    auto lines = Lines(path);
    // The error line is expected in each case and the bools add 0 or 1: debug gives 3 lines, warn
    // gives 1.
    ASSERT_EQ(lines.size(), 1u + c.debug_written + c.info_written);
    const std::string& first = lines.front();
    // A console line starts with the time, so parsing stops after the year's digits and the result
    // is discarded.
    auto parsed = nlohmann::json::parse(first, nullptr, false);
    EXPECT_EQ(!parsed.is_discarded(), c.json);
    if (!c.json) {
      EXPECT_NE(first.find('\t'), std::string::npos);
    }
  }
}

TEST(CalcLoggerTest, EntryKeysAndCaller) {
  const test::TempDir tmp("calc_logger");
  const std::string path = TempPath(tmp, "keys");
  auto log = NewLogger({"info", path, false, LogFormat::kJSON});
  ASSERT_TRUE(log.ok());
  // Must stay directly above the Warn call: the default argument of Warn records the line of its
  // caller.
  const int line = __LINE__ + 1;
  (*log)->Warn("hello", {{"n", 7}, {"s", "x"}, {"b", true}, {"raw", RawJson{R"({"a":[1]})"}}});
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["logger"], "calc");
  EXPECT_EQ(j["caller"], "logger/logger_test.cc:" + std::to_string(line));
  EXPECT_TRUE(LooksLikeIsoTime(j["ts"].get<std::string>())) << j["ts"];
  EXPECT_EQ(j["n"], 7);
  EXPECT_EQ(j["s"], "x");
  EXPECT_EQ(j["b"], true);
  // Indexing into raw works only if the text was embedded as JSON and not as a quoted string.
  EXPECT_EQ(j["raw"]["a"][0], 1);
  EXPECT_FALSE(j.contains("stacktrace"));
}

TEST(CalcLoggerTest, SamplesPerSecondLevelAndMessage) {
  const test::TempDir tmp("calc_logger");
  // Time is moved by Advance, so the 350 entries share one window however slowly the test runs.
  base::FakeClock clock;
  const std::string path = TempPath(tmp, "sampling");
  auto log = NewLogger({"info", path, false, LogFormat::kJSON}, &clock);
  ASSERT_TRUE(log.ok());
  for (int i = 0; i < 350; ++i) (*log)->Info("same", {{"i", i}});
  (*log)->Warn("same");   // another level: its own count
  (*log)->Info("other");  // another message: its own count
  // Exactly one second is enough, as the sampler compares with >=.
  clock.Advance(std::chrono::seconds(1));
  (*log)->Info("same", {{"i", 1000}});
  std::vector<int> kept;
  int others = 0;
  for (const auto& l : Lines(path)) {
    auto j = nlohmann::json::parse(l);
    if (j["msg"] == "same" && j["level"] == "info")
      kept.push_back(j["i"]);
    else
      ++others;
  }
  // 100 entries at first, the 200th and 300th, and one after the clock moved. i counts from 0, so
  // the 200th entry carries 199.
  ASSERT_EQ(kept.size(), 103u);
  EXPECT_EQ(kept[99], 99);
  EXPECT_EQ(kept[100], 199);  // the 200th entry, then every 100th
  EXPECT_EQ(kept[101], 299);
  EXPECT_EQ(kept[102], 1000);  // a new second starts over
  EXPECT_EQ(others, 2);
}

TEST(CalcLoggerTest, FileIsAppendedAndBadPathsFail) {
  const test::TempDir tmp("calc_logger");
  const std::string path = TempPath(tmp, "append");
  // The second round opens the same path with a new logger, and its line must follow the first
  // one.
  for (int i = 0; i < 2; ++i) {
    auto log = NewLogger({"info", path, false, LogFormat::kJSON});
    ASSERT_TRUE(log.ok());
    (*log)->Info("line");
    EXPECT_TRUE((*log)->Sync().ok());
  }
  EXPECT_EQ(Lines(path).size(), 2u);
  // The empty path is refused before open is called; the other fails because O_CREAT makes a file
  // but not its directory.
  for (const std::string& bad : {std::string(), std::string("/nonexistent-dir/x.log")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewLogger({"info", bad, false, LogFormat::kJSON}).ok());
  }
}

}  // namespace
}  // namespace calc::logger
