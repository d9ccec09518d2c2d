/*
 * Checks the listener against real files and loopback sockets: how the backlog is read, what
 * address a listener reports, when a port can be shared, which addresses are refused, and how
 * accepting ends. The tests ask for port 0 and read the chosen port back, so they need no fixed
 * free port.
 */
#include "brask/server/listener.h"

#include "base/eventually.h"
#include "test/support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace brask::server {
namespace {

TEST(ListenerTest, BacklogFromSomaxconn) {
  struct Case {
    const char* content;  // nullptr: no file
    int want;
  } cases[] = {{"4096\n", 4096}, {"100000\n", 65535}, {"0\n", 128},
               {nullptr, 128},   {"4096", 128},  // no complete line
               {"\n", 128},      {"abc\n", 128},      {"  512  7\n", 512}};
  const test::TempDir tmp("listener");
  const std::string path = tmp.path() + "/somaxconn";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // Removes the file of the previous case, so that the nullptr case really finds none.
    std::remove(path.c_str());
    if (c.content) std::ofstream(path) << c.content;
    EXPECT_EQ(MaxListenerBacklog(path), c.want);
  }
}

TEST(ListenerTest, PortZeroGetsABoundPort) {
  auto l = NewListener(0, "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status().text();
  EXPECT_GT((*l)->port(), 0);
  EXPECT_EQ((*l)->ip(), "127.0.0.1");
  EXPECT_EQ((*l)->addr(), "127.0.0.1:" + std::to_string((*l)->port()));
}

TEST(ListenerTest, ReuseLetsTwoListenOnOnePortWithoutItTheSecondFails) {
  auto a = NewListener(1, "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  const std::string addr = (*a)->addr();
  auto b = NewListener(1, addr);
  EXPECT_TRUE(b.ok()) << b.status().text();
  // Starts at 0, so a 1 below can only come from the socket option.
  int one = 0;
  socklen_t len = sizeof one;
  ASSERT_EQ(getsockopt((*a)->fd(), SOL_SOCKET, SO_REUSEPORT, &one, &len), 0);
  EXPECT_EQ(one, 1);

  auto c = NewListener(0, "127.0.0.1:0");
  ASSERT_TRUE(c.ok());
  // c still listens here, and SO_REUSEADDR alone does not let a second socket bind to a listening
  // port on Linux.
  auto d = NewListener(0, (*c)->addr());
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.status().text().find("Address already in use"), std::string::npos)
      << d.status().text();
}

TEST(ListenerTest, EmptyHostBindsEveryIpv4Address) {
  auto l = NewListener(1, ":0");
  ASSERT_TRUE(l.ok()) << l.status().text();
  EXPECT_EQ((*l)->ip(), "0.0.0.0");
}

TEST(ListenerTest, BadAddresses) {
  for (const char* a :
       {"no-such-host.invalid:80", "127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "1:2:3:80"}) {
    auto l = NewListener(0, a);
    EXPECT_FALSE(l.ok()) << a;
  }
  auto l = NewListener(0, "no-such-host.invalid:80");
  // rfind with position 0 tests for a prefix; the rest of the text is the resolver's and may
  // differ between systems.
  EXPECT_EQ(l.status().text().rfind("lookup no-such-host.invalid: ", 0), 0u) << l.status().text();
}

TEST(ListenerTest, AcceptLoopHandsOverConnectionsUntilStopped) {
  auto l = NewListener(0, "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Listener& lis = **l;
  std::atomic<int> accepted{0};
  // Starts as an error, so the final check passes only if AcceptLoop returned success.
  base::Status loop_status(std::string("not run"));
  std::thread t([&] {
    loop_status = lis.AcceptLoop([&](int fd) {
      ++accepted;
      close(fd);
    });
  });
  for (int i = 0; i < 3; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(lis.port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
  }
  // connect succeeds once the kernel has queued the connection, possibly before the loop accepts
  // it, so the count has to be waited for.
  base::Eventually([&] { return accepted.load() >= 3; });
  EXPECT_EQ(accepted.load(), 3);
  lis.Stop();
  // loop_status is a plain variable written by the thread; it may be read only after the join.
  t.join();
  EXPECT_TRUE(loop_status.ok()) << loop_status.text();
  lis.Stop();  // idempotent
}

}  // namespace
}  // namespace brask::server
