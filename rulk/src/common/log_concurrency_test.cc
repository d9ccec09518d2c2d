// Eight threads log through many rollovers: every line ends up whole and exactly once in the
// log file or one of its backups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "test/support/temp_dir.h"
#include "rulk/src/common/log_impl.h"

namespace rulk::common {
namespace {

using Log = Rulk_Log;  // a direct instance: its own file, not the singleton

TEST(LogConcurrencyTest, EveryLineOnceThroughRollovers) {
  ::test::TempDir dir;
  Log_Cfg_Rec cfg((dir.path() + "/c.log").c_str(), "Concurrency", 0);
  cfg.maxsize = 81920;
  cfg.maxcount = 0;
  cfg.level = -1;
  cfg.style = 126;
  Log log(base::Clock::Real());
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const std::string pad(60, '.');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log_info(&log, "line t%d n%d %s end", t, i, pad.c_str());
      });
    }
  }
  log.close();

  std::map<std::pair<int, int>, int> seen;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("line t") == std::string::npos) continue;
      // Whole: the prefix, then exactly the text that was logged.
      int t = -1;
      int n = -1;
      char rest[128] = {};
      const std::size_t at = line.find("] line t");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(line.rfind("[INF][Px", at), line.find("[INF][Px")) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + at + 2, "line t%d n%d %127s", &t, &n, rest), 3) << line;
      ASSERT_EQ(line.substr(line.size() - 65), " " + pad + " end") << line;
      ++seen[{t, n}];
    }
  }
  EXPECT_GT(files, 1);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

}  // namespace
}  // namespace rulk::common
