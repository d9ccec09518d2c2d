/*
 * Checks the diagnostics' number formatting, memory summary, thread dump and dispatch by input
 * text. The formatters are held to fixed figures, while the live tests allocate real memory or
 * start real threads and look for them in the answer. The thread tests share a handshake: a thread
 * publishes its id only once it is set up, the test spins until the id is non-zero, and the thread
 * then waits on an atomic flag. The dump is taken before that flag is set, so the thread is still
 * alive in it.
 */
#include "brask/server/metrics/diag.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// The last row reads -1 as 2^64 - 1 ns, and dividing by 3.6e12 ns per hour gives 5124095.58.
TEST(DiagFormatTest, ToS) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {{0, "0"},
               {1, "1.00ns"},
               {999, "999.00ns"},
               {1500, "1.50us"},
               {999999, "1000.00us"},  // the row is chosen before rounding
               {2500000, "2.50ms"},
               {59999999999, "60.00s"},
               {90000000000, "1.50m"},
               {7200000000000, "2.00h"},
               {-1, "5124095.58h"}};  // negative: taken as unsigned
  for (const auto& c : cases) EXPECT_EQ(toS(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
}

// Units step by 1024. One byte below 2^30 stays in the M row, where 1023.999999 rounds up to
// "1024.00M".
TEST(DiagFormatTest, ToH) {
  const struct {
    uint64_t bytes;
    const char* want;
  } cases[] = {{0, "0B"},
               {1023, "1023B"},
               {1024, "1.00K"},
               {1536, "1.50K"},
               {1048576, "1.00M"},
               {1073741823, "1024.00M"},
               {1073741824, "1.00G"},
               {5368709120ULL, "5.00G"}};
  for (const auto& c : cases) EXPECT_EQ(toH(c.bytes), c.want) << c.bytes;
}

TEST(DiagFormatTest, Avg) {
  EXPECT_EQ(avg({}), 0ns);
  EXPECT_EQ(avg({1ns, 2ns}), 1ns);  // integer division
  EXPECT_EQ(avg({3ms, 5ms, 10ms}), 6ms);
}

TEST(DiagGcTest, SummaryHasTheThreeFieldForm) {
  MemStats m;
  m.alloc = 2048;
  m.sys = 3 * 1048576;
  m.total_alloc = 10240;
  // The rate comes from total_alloc, not alloc: 10240 bytes over 10 s is 1024 B/s, shown as 1.00K.
  EXPECT_EQ(FormatGCSummary(m, 10s), "Alloc:2.00K Sys:3.00M Alloc(Rate):1.00K/s\n");
  // Zero elapsed time must give a rate of 0B, not a division by zero.
  EXPECT_EQ(FormatGCSummary(m, 0s), "Alloc:2.00K Sys:3.00M Alloc(Rate):0B/s\n");
  const std::string live = ProcessInput("gc summary");
  EXPECT_EQ(live.rfind("Alloc:", 0), 0u) << live;
  EXPECT_NE(live.find(" Sys:"), std::string::npos);
  EXPECT_EQ(live.substr(live.size() - 3), "/s\n");
}

// The rate counts every byte allocated since the start, not the bytes still in use, whether
// C++ or C code asked for them.
TEST(DiagGcTest, TotalCountsBytesAllocatedAndFreed) {
  // Each lambda captures nothing, so it converts to a plain function pointer.
  const std::pair<const char*, void (*)()> kinds[] = {
      {"new[]",
       [] {
         auto block = std::make_unique<char[]>(1 << 20);
         asm volatile("" : : "r"(block.get()) : "memory");  // the block escapes: it is allocated
       }},
      {"malloc",
       [] {
         void* block = std::malloc(1 << 20);
         asm volatile("" : : "r"(block) : "memory");
         std::free(block);
       }},
      {"calloc",
       [] {
         void* block = std::calloc(1 << 10, 1 << 10);
         asm volatile("" : : "r"(block) : "memory");
         std::free(block);
       }},
  };
  for (const auto& [name, allocate] : kinds) {
    SCOPED_TRACE(name);
    const MemStats before = ReadMemStats();
    // Each call frees its 1 MiB block before returning, so bytes in use need not grow. Only a
    // running total is sure to rise by 8 x 1 MiB = 8388608.
    for (int i = 0; i < 8; ++i) allocate();
    const MemStats after = ReadMemStats();
    EXPECT_GE(after.total_alloc - before.total_alloc, 8u << 20);
    EXPECT_GT(after.total_alloc, after.alloc);
  }
}

// A named helper thread that waits until released.
struct NamedThread {
  // Both atomics are declared before the thread because its initializer starts it at once, and its
  // body uses them.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> tid{0};
  std::thread t{[this] {
    // The name is set before the id is stored, so whoever sees a non-zero id can rely on the name.
    pthread_setname_np(pthread_self(), "diag-helper");
    tid = static_cast<int64_t>(syscall(SYS_gettid));
    stop.wait(false);
  }};
  NamedThread() {
    while (tid == 0) std::this_thread::yield();
  }
  ~NamedThread() {
    // The flag must change before the notify, since wait(false) goes back to sleep while it still
    // reads false. The join keeps the atomics alive until the thread is done with them.
    stop = true;
    stop.notify_all();
    t.join();
  }
};

TEST(DiagThreadsTest, ListsEveryThreadOfTheProcess) {
  NamedThread helper;
  const int64_t self = static_cast<int64_t>(syscall(SYS_gettid));
  const auto ts = ListThreads();
  bool saw_self = false, saw_helper = false;
  for (const auto& t : ts) {
    saw_self |= t.tid == self;
    if (t.tid == helper.tid) {
      saw_helper = true;
      EXPECT_EQ(t.name, "diag-helper");
      EXPECT_FALSE(t.state.empty());
    }
  }
  EXPECT_TRUE(saw_self);
  EXPECT_TRUE(saw_helper);

  const std::string g = ProcessInput("lookup goroutine");
  EXPECT_NE(g.find("thread " + std::to_string(helper.tid) + " ["), std::string::npos) << g;
  EXPECT_NE(g.find("\"diag-helper\""), std::string::npos);
  EXPECT_NE(g.find("thread " + std::to_string(self) + " [running]"), std::string::npos) << g;

  // Every thread shows its frames: the helper's come from its own handler.
  const std::string helper_head = "thread " + std::to_string(helper.tid) + " [";
  const std::size_t at = g.find(helper_head);
  ASSERT_NE(at, std::string::npos);
  // Steps past the end of the header line to the thread's first frame line.
  const std::size_t body = g.find('\n', at) + 1;
  EXPECT_EQ(g.compare(body, 3, "\t0x"), 0) << g.substr(at, 200);

  const std::string tc = ProcessInput("lookup threadcreate");
  EXPECT_EQ(tc.rfind("threadcreate profile: total ", 0), 0u) << tc;
  EXPECT_NE(tc.find(std::to_string(helper.tid) + "\t\"diag-helper\""), std::string::npos) << tc;
}

// A thread that blocks every signal gives no stack, and the dump still completes.
TEST(DiagThreadsTest, AThreadThatDoesNotAnswerIsNamedAndSkipped) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> tid{0};
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    // Signals are blocked before the id is published, so the dump cannot reach this thread while
    // it could still answer.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    tid = static_cast<int64_t>(syscall(SYS_gettid));
    stop.wait(false);
  });
  while (tid == 0) std::this_thread::yield();
  NamedThread helper;  // still answers after the silent one
  const std::string g = ProcessInput("lookup goroutine");
  // The thread is released and joined before the first ASSERT, because an early return with it
  // still joinable would end the process.
  stop = true;
  stop.notify_all();
  deaf.join();
  const std::size_t at = g.find("thread " + std::to_string(tid) + " [");
  ASSERT_NE(at, std::string::npos) << g;
  EXPECT_EQ(g.compare(g.find('\n', at) + 1, 11, "\t(no stack:"), 0) << g.substr(at, 200);
  const std::size_t h = g.find("thread " + std::to_string(helper.tid) + " [");
  ASSERT_NE(h, std::string::npos) << g;
  EXPECT_EQ(g.compare(g.find('\n', h) + 1, 3, "\t0x"), 0) << g.substr(h, 200);
}

TEST(DiagDispatchTest, Inputs) {
  EXPECT_EQ(ProcessInput("lookup block"), "blocking profile: total 0\n");
  EXPECT_EQ(ProcessInput("lookup nothing"), "");
  EXPECT_EQ(ProcessInput(""), "");
}

}  // namespace
}  // namespace brask::server
