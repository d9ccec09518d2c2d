#include "brask/server/conn_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/eventually.h"
#include "test/support/log_file.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// A loopback TCP connection: the client's end and the accepted one.
struct Pair {
  Pair() {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd, 1) == 0 &&
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(lfd);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  int client = -1, server = -1;
};

// A client that ignores the idle close keeps its connection open, and gRPC may keep the
// descriptor while it holds a request half received: the connection shut down for it counts in
// the idle close line when it is shut, not only once the descriptor is closed.
TEST(ConnGuardTest, AConnectionShutForIgnoringTheIdleCloseIsCountedWhenShut) {
  test::LogFile log;
  Pair p;
  ASSERT_GE(p.server, 0);
  ConnGuard guard(0, 20ms, log.log(), 20ms);
  guard.Accepted(p.server);
  timeval tv{20, 0};
  ::setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  EXPECT_EQ(::recv(p.client, &b, 1, 0), 0);  // shut down by the server
  EXPECT_TRUE(base::Eventually([&] { return log.Contains("idle connections closed"); }))
      << log.Text();
  EXPECT_TRUE(log.Contains("\"count\":1")) << log.Text();
}

}  // namespace
}  // namespace brask::server
