// Eight threads print into one logger at once: every line arrives whole. One of them hands its
// lines over instead (as the engines' stop does): each arrives once, in order, written by the
// others or at the close.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "test/support/temp_dir.h"

namespace {

TEST(LoggerConcurrencyTest, EightThreadsLeaveWholeLines) {
  const ::test::TempDir tmp("logger_mt");
  ASSERT_FALSE(tmp.path().empty());
  ZarvoFsetworkdir(tmp.path().c_str());
  logger* log =
      logger_Open("mt.log", LOGGER_OUTPUT_FILE | LOGGER_OUTPUT_RING, 0xff, 0x99, 0, 64u << 20, 1);
  ASSERT_NE(log, nullptr);
  logger_SetModuleFilter(log, "all");
  const int module = logger_RegisterModule(log, "LMOD");
  constexpr int kThreads = 8, kLines = 1000, kHanded = 40;  // fewer than the 64 that may wait
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < (t == 0 ? kHanded : kLines); ++i) {
        if (t == 0) {
          logger_Hand(log, LOGGER_LEVEL_INF, module, __FILE__, __LINE__, "thread %d line %d %s", t,
                      i, "payload-payload-payload-payload");
        } else {
          logger_Print(log, LOGGER_LEVEL_INF, module, __FILE__, __LINE__, "thread %d line %d %s", t,
                       i, "payload-payload-payload-payload");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  free(logger_Read(log, nullptr));
  logger_Close(log);

  std::ifstream in(tmp.path() + "/helvor/mt.log", std::ios::binary);
  std::string line;
  // "[YYYY/MM/DD hh:mm:ss mmm][INF] LMOD       thread T line N payload…" CR
  const std::string head = "[INF] LMOD       thread ";
  const std::string tail = " payload-payload-payload-payload\r";
  std::map<int, int> next;  // per thread, the next line number expected
  int lines = 0;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 3) continue;  // the banner
    ASSERT_GT(line.size(), 25 + head.size() + tail.size()) << line;
    ASSERT_EQ(line[0], '[') << line;
    ASSERT_EQ(line[24], ']') << line;
    ASSERT_EQ(line.compare(25, head.size(), head), 0) << line;
    ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 25 + head.size(), "%d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++);
    ++lines;
  }
  EXPECT_EQ(lines, (kThreads - 1) * kLines + kHanded);
  EXPECT_EQ(next[0], kHanded);
}

}  // namespace
