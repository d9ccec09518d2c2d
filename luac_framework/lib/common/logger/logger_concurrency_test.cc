// Eight threads print into one logger at once: every line arrives whole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

namespace {

TEST(LoggerConcurrencyTest, EightThreadsLeaveWholeLines) {
  std::string tmpl = ::testing::TempDir() + "/logger_mt_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ZarvoFsetworkdir(tmpl.c_str());
  logger* log = logger_Open("mt.log", LOGGER_OUTPUT_FILE | LOGGER_OUTPUT_RING, 0xff, 0x99, 0,
                            64u << 20, 1);
  ASSERT_NE(log, nullptr);
  logger_SetModuleFilter(log, "all");
  const int module = logger_RegisterModule(log, "LMOD");
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger_Print(log, LOGGER_LEVEL_INF, module, __FILE__, __LINE__, "thread %d line %d %s", t,
                     i, "payload-payload-payload-payload");
      }
    });
  }
  for (auto& th : threads) th.join();
  free(logger_Read(log, nullptr));
  logger_Close(log);

  std::ifstream in(tmpl + "/helvor/mt.log", std::ios::binary);
  std::string line;
  const std::regex whole(
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{3}\]\[INF\] LMOD       thread (\d) line (\d+) payload-payload-payload-payload\r)");
  std::map<int, int> next;  // per thread, the next line number expected
  int lines = 0;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 3) continue;  // the banner
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
