#include "vemor/utils/thread_caches.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if VEMOR_UTILS_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace vemor::utils {
namespace {

#if VEMOR_UTILS_TCMALLOC

constexpr char kTotal[] = "tcmalloc.max_total_thread_cache_bytes";
constexpr char kEnv[] = "TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES";
constexpr std::size_t kDefaultTotal = std::size_t{32} << 20;  // tcmalloc's own

std::size_t Property(const char* name) {
  std::size_t v = 0;
  EXPECT_TRUE(MallocExtension::instance()->GetNumericProperty(name, &v)) << name;
  return v;
}

void SetTotal(std::size_t bytes) { MallocExtension::instance()->SetNumericProperty(kTotal, bytes); }

// Each case starts from tcmalloc's default total without the environment variable; the
// process's total and variable come back on every path.
class ThreadCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_total_ = Property(kTotal);
    if (const char* e = std::getenv(kEnv)) saved_env_ = e;
    had_env_ = std::getenv(kEnv) != nullptr;
    ::unsetenv(kEnv);
    SetTotal(kDefaultTotal);
  }
  void TearDown() override {
    SetTotal(saved_total_);
    if (had_env_) {
      ::setenv(kEnv, saved_env_.c_str(), 1);
    } else {
      ::unsetenv(kEnv);
    }
  }

 private:
  std::size_t saved_total_ = 0;
  bool had_env_ = false;
  std::string saved_env_;
};

// Threads keep what they freed in their caches. 32 threads that each allocate and free 1 MB of
// small blocks 16 times, and stay alive while the caches are read, hold tcmalloc's whole default
// total (32 MB) in them; after BoundThreadCaches the total is the bound, and what the caches hold
// stays far below the default. tcmalloc keeps the bound only roughly: each thread keeps a floor of
// its own, and when the threads run one after the other (one or two cores) they hold 12-18 MB,
// on more cores about the bound.
TEST_F(ThreadCachesTest, ThreadCachesStayNearTheBound) {
  BoundThreadCaches();
  constexpr int kThreads = 32, kRounds = 16, kBlocks = 4096;
  constexpr std::size_t kBlock = 256;
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&] {
      std::vector<char*> blocks(kBlocks);
      for (int r = 0; r < kRounds; ++r) {
        for (char*& b : blocks) {
          b = new char[kBlock];
          b[0] = 1;
        }
        for (char* b : blocks) delete[] b;
      }
      sync.arrive_and_wait();  // done
      sync.arrive_and_wait();  // alive, and holding its cache, until the caches are read
    });
  }
  sync.arrive_and_wait();
  const std::size_t cached = Property("tcmalloc.current_total_thread_cache_bytes");
  sync.arrive_and_wait();
  for (auto& t : workers) t.join();
  EXPECT_EQ(Property(kTotal), kThreadCacheBytes);
  EXPECT_LT(cached, kDefaultTotal * 3 / 4);
}

TEST_F(ThreadCachesTest, TheEnvironmentsTotalStays) {
  ::setenv(kEnv, "16777216", 1);
  SetTotal(std::size_t{16} << 20);  // as tcmalloc reads it at start
  BoundThreadCaches();
  EXPECT_EQ(Property(kTotal), std::size_t{16} << 20);
}

#endif

}  // namespace
}  // namespace vemor::utils
