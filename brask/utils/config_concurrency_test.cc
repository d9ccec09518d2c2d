// Readers during pushes: each reader sees a whole snapshot (text and table of the same push),
// and a rejected push is never seen.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brask/utils/config.h"

namespace brask::utils {
namespace {

std::string Doc(int n) { return "[a]\nv = " + std::to_string(n) + "\n"; }

TEST(ConfigConcurrencyTest, ReadersSeeWholeSnapshotsDuringPushes) {
  auto c = newBytesReader(Doc(0));
  ASSERT_TRUE(c.ok());
  std::shared_ptr<Configure> cfg = *c;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto snap = cfg->snapshot();
        auto v = snap->table["a"]["v"].value<int64_t>();
        if (!v || snap->raw != Doc(static_cast<int>(*v)) || *v < 0) bad.fetch_add(1);
        auto g = cfg->GetInt("a", "v");
        if (!g.ok() || *g < 0) bad.fetch_add(1);
        if (cfg->GetRawCfg().find("v = -") != std::string::npos) bad.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    EXPECT_TRUE(cfg->OnConfigFileChanged(Doc(i)));
    EXPECT_FALSE(cfg->OnConfigFileChanged("[a\nv = -" + std::to_string(i)));  // refused
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*cfg->GetInt("a", "v"), 2000);
}

}  // namespace
}  // namespace brask::utils
