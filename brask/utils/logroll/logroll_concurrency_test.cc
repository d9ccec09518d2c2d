// Writers on many threads against one writer, in both modes, with rotation under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "brask/utils/logroll/logroll.h"
#include "test/support/temp_dir.h"

namespace brask::utils::logroll {
namespace {

namespace fs = std::filesystem;

void RunWriters(bool async) {
  const test::TempDir tmp(async ? "logroll_conc_async" : "logroll_conc_sync");
  const fs::path dir = fs::path(tmp.path()) / "logs";
  Options o;
  o.filename = (dir / "c.log").string();
  o.max_size = 1;
  o.async = async;
  o.batch_size = 50;
  o.max_backups = 1000;
  constexpr int kThreads = 4, kLines = 3000;
  {
    Logger w(o);
    w.Start();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line =
              std::to_string(t) + " " + std::to_string(i) + " " + std::string(200, 'p') + "\n";
          ASSERT_TRUE(w.Write(line).ok());
        }
      });
    }
    for (auto& t : ts) t.join();
  }  // writes what is buffered and ends the mill task: the files stay as they are
  // Every line whole, each thread's lines in order across backups and the current file.
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "c.log") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  files.push_back((dir / "c.log").string());
  std::map<int, int> next;
  int total = 0;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      int t = -1, i = -1;
      std::string pad;
      ss >> t >> i >> pad;
      ASSERT_EQ(pad, std::string(200, 'p')) << line;
      EXPECT_EQ(next[t], i);
      next[t] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(LogrollConcurrencyTest, SyncWritersNeverInterleave) { RunWriters(false); }
TEST(LogrollConcurrencyTest, AsyncWritersNeverInterleave) { RunWriters(true); }

}  // namespace
}  // namespace brask::utils::logroll
