#include "brask/utils/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brask::utils {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerTest, Smoke) {
  auto dir = std::filesystem::path(testing::TempDir()) / "logger_smoke";
  std::filesystem::remove_all(dir);
  std::string file = (dir / "a.log").string();
  auto log = NewLocalLog({SetLevel("info"), SetFileName(file), SetAsync(false)});
  ASSERT_TRUE(log.ok()) << log.status().text();
  (*log)->Infow("hello", {{"hdl", "h1"}, {"errNum", 5}});
  (*log)->Infof("x=%d", 3);
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("\"msg\":\"hello\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"hdl\":\"h1\",\"errNum\":5}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"x=3\""), std::string::npos) << text;
}

}  // namespace
}  // namespace brask::utils
