// Many threads logging through one Logger, in both modes: every entry whole, none lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <thread>
#include <vector>

#include "brask/utils/logger.h"
#include "test/support/temp_dir.h"

namespace brask::utils {
namespace {

namespace fs = std::filesystem;

TEST(LoggerConcurrencyTest, EntriesFromManyThreadsStayWhole) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    const test::TempDir tmp(async ? "logger_conc_a" : "logger_conc_s");
    const fs::path dir = fs::path(tmp.path()) / "logs";
    auto log = NewLocalLog(SetLevel("info"), SetFileName((dir / "c.log").string()), SetAsync(async),
                           SetBatchSize(10));
    ASSERT_TRUE(log.ok());
    constexpr int kThreads = 4, kEntries = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) {
          (*log)->Infow("entry", {{"t", t}, {"i", i}});
          (*log)->Debugf("filtered %d", i);
        }
      });
    }
    // The threads must be finished before the stop, or entries logged after its final write would
    // be missing from the file.
    for (auto& t : ts) t.join();
    // In asynchronous mode entries may still sit in memory here; this call writes them out before
    // the file is read.
    StopLocalLog(**log);
    std::ifstream in(dir / "c.log");
    std::string line;
    std::map<int, int> next;
    int total = 0;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.rfind("{\"level\":\"info\",", 0), 0u) << line;
      auto at = line.find("\"msg\":\"entry\",\"pid\":");
      ASSERT_NE(at, std::string::npos) << line;
      int pid = 0, t = -1, i = -1;
      char end = 0;
      // The scan returns 4 only if the three numbers and one more character were read, so an entry
      // cut short or mixed with another fails here.
      ASSERT_EQ(std::sscanf(line.c_str() + at, "\"msg\":\"entry\",\"pid\":%d,\"t\":%d,\"i\":%d%c",
                            &pid, &t, &i, &end),
                4)
          << line;
      ASSERT_EQ(end, '}') << line;
      // A new map entry starts at 0, so i must run 0, 1, 2 and so on for each thread. A lost,
      // doubled or swapped entry breaks the run, while different threads may interleave freely.
      EXPECT_EQ(next[t], i);
      next[t] = i + 1;
      ++total;
    }
    EXPECT_EQ(total, kThreads * kEntries);
  }
}

}  // namespace
}  // namespace brask::utils
