/*
 * Checks how the two environment settings are parsed, using a map in place of the real environment
 * so that no test changes the process.
 */
#include "vemor/env/env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vemor::env {
namespace {

TEST(ProcessEnvTest, NumaValues) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // Unset and empty mean no binding, but unreadable text means node 0. The last value fits a long
  // long yet exceeds INT_MAX.
  const Case cases[] = {
      {nullptr, -1}, {"", -1},   {"-1", -1}, {"-7", -1}, {"0", 0},
      {"3", 3},      {"abc", 0}, {"2x", 0},  {"+1", 1},  {"99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(ParseNuma(c.value), c.want);
  }
}

TEST(ProcessEnvTest, ReadsBothVariables) {
  std::map<std::string, std::string> vars = {{kNumaVar, "1"}, {kWrapperVersionVar, "9.9"}};
  auto look = [&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  ProcessEnv pe = ReadProcessEnv(look);
  EXPECT_EQ(pe.numa, 1);
  EXPECT_EQ(pe.usr_version, "9.9");
  // The look-up holds the map by reference, so clearing it makes both variables unset.
  vars.clear();
  pe = ReadProcessEnv(look);
  EXPECT_EQ(pe.numa, -1);
  EXPECT_EQ(pe.usr_version, "");
}

}  // namespace
}  // namespace vemor::env
