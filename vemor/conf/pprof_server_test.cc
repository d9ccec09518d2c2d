/*
 * Drives a profiling HTTP server over real loopback connections, with a fake clock behind its
 * sleeps. The fixture starts a fresh server for each of its tests, and Fetch asks it for one page.
 * The CPU profile tests send that request from a second thread, wait until the server sleeps on
 * the clock, and then advance the clock or stop the server. The last test builds its own server,
 * to see a start fail.
 */
#include "vemor/conf/pprof_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vemor::conf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PprofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() then gives
    // the real one.
    base::Status s = server_.Start("127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.text();
    ASSERT_GT(server_.port(), 0);
  }
  httplib::Result Fetch(const std::string& path) {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(60, 0);
    return c.Get(path.c_str());
  }

  base::FakeClock clock_;
  // Declared after clock_, so the server is destroyed before the clock it sleeps on.
  PprofServer server_{clock_};
};

TEST_F(PprofServerTest, PlainEndpoints) {
  auto index = Fetch("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_THAT(index->body, HasSubstr("profile"));
  EXPECT_THAT(index->body, HasSubstr("heap"));

  auto cmd = Fetch("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_THAT(cmd->body, HasSubstr("vemor_pprof_server_test"));
  EXPECT_TRUE(cmd->body.empty() || cmd->body.back() != '\0');

  auto unknown = Fetch("/debug/pprof/goroutine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "Unknown profile\n");

  // The prefix alone is a page, but a name must be set off by a slash: "pprofheap" must not reach
  // the heap profile.
  auto glued = Fetch("/debug/pprofheap");
  ASSERT_TRUE(glued);
  EXPECT_EQ(glued->status, 404);
  auto bare = Fetch("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);

  auto sym = Fetch("/debug/pprof/symbol");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
}

TEST_F(PprofServerTest, SymbolLookup) {
  char body[64];
  auto addr = reinterpret_cast<uintptr_t>(&getpid);
  // Three words joined by plus signs: a real function address, an address with no symbol, and a
  // word that is not hexadecimal.
  std::snprintf(body, sizeof body, "%#llx+0x1+zz", static_cast<unsigned long long>(addr));
  httplib::Client c("127.0.0.1", server_.port());
  auto res = c.Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, StartsWith("num_symbols: 1\n"));
  EXPECT_THAT(res->body, HasSubstr("getpid"));  // the unknown and malformed words are left out
}

TEST_F(PprofServerTest, HeapProfile) {
  auto res = Fetch("/debug/pprof/heap");
  ASSERT_TRUE(res);
  if (VEMOR_CONF_HEAP_PROFILE != 0) {  // this build links the heap profiler
    EXPECT_EQ(res->status, 200);
    // The allocator writes a warning instead of a profile while heap sampling is off.
    if (res->body.rfind("%warn", 0) == 0)
      GTEST_SKIP() << "heap sampling is off: set TCMALLOC_SAMPLE_PARAMETER (CTest does)";
    EXPECT_THAT(res->body, StartsWith("heap profile:"));
  } else {
    EXPECT_EQ(res->status, 501);
    EXPECT_EQ(res->body, "heap profile not available in this build\n");
  }
}

TEST_F(PprofServerTest, CpuProfileRunsForTheAskedSecondsOneAtATime) {
  auto first =
      std::async(std::launch::async, [&] { return Fetch("/debug/pprof/profile?seconds=5"); });
  // Without this wait the second request could take the profiler first, or the clock could move
  // before the sleep begins.
  clock_.WaitForSleepers(1);  // the profile is running and waits on the clock

  // Must be refused without sleeping: nothing advances the clock while this thread waits for the
  // answer.
  auto second = Fetch("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_THAT(second->body, HasSubstr("cpu profiling already in use"));

  // 4 of the 5 seconds: the first request must still be pending. The next second completes it.
  clock_.Advance(4s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  auto res = first.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // gperftools CPU profile header: words 0, 3 (header words), 0 (version), period, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied out because the body's bytes need not be aligned for uintptr_t; the size check above
  // keeps the copy in range.
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

TEST_F(PprofServerTest, StopWakesARunningProfile) {
  auto pending =
      std::async(std::launch::async, [&] { return Fetch("/debug/pprof/profile"); });  // 30 s
  clock_.WaitForSleepers(1);
  server_.Stop();
  auto res = pending.get();  // answered (or cut off) without the clock moving
  // A cut connection gives an empty result, which has no status to read.
  if (res) {
    EXPECT_EQ(res->status, 200);
  }
  server_.Stop();  // idempotent
}

TEST(PprofServerStartTest, TakenPortIsReported) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, not just binding, keeps the port taken even for a server that sets SO_REUSEADDR on
  // Linux.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  PprofServer server;
  base::Status s = server.Start("127.0.0.1", port);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.text(), StartsWith("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "));
  EXPECT_EQ(server.port(), 0);
  server.Stop();  // nothing runs; harmless
  close(fd);
}

}  // namespace
}  // namespace vemor::conf
