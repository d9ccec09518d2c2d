// A reader of a key beside a thread that keeps replacing and removing it: every read is a whole
// value that was written (or nothing), never the text of a freed one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

namespace {

// The i-th value: its number and then i % 40 filler bytes, so that values differ in length.
std::string Value(int i) { return "v" + std::to_string(i) + "-" + std::string(i % 40, 'x'); }

TEST(ConfigMgrConcurrencyTest, CopiesReadBesideChangesAreWhole) {
  ASSERT_EQ(configMgr_Init(nullptr, nullptr), 0);
  constexpr int kRounds = 2000;
  std::atomic<int> torn{0};
  std::thread writer([] {
    for (int i = 0; i < kRounds; ++i) {
      switch (i % 3) {
        case 0:
          configMgr_Set("user", "s", "k", Value(i).c_str());
          break;
        case 1:
          configMgr_Update("user", ("[s]\nk=" + Value(i)).c_str());
          break;
        default:
          configMgr_Remove("user", "s", "k");
          break;
      }
    }
  });
  std::thread reader([&torn] {
    for (int i = 0; i < kRounds; ++i) {
      char* v = configMgr_GetCopy("user", "s", "k");
      if (v == nullptr) continue;
      int n = -1;
      if (std::sscanf(v, "v%d-", &n) != 1 || n < 0 || Value(n) != v) ++torn;
      ZarvoMemory_Free(v);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  configMgr_Uninit();
}

}  // namespace
