#include "pelkin/utils/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pelkin/utils/httputil.h"

#include "tests/peers/companion/companion_server.h"

namespace pelkin::utils::netutil {
namespace {

TEST(NetutilTest, LocalEndOfAConnectionToTheCompanion) {
  peers::companion::CompanionServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  // A URL with user information dials its host: the password's colon does not split it.
  for (const std::string& url :
       {"http://127.0.0.1:" + port, "127.0.0.1:" + port, "http://ops:S3cretPw@127.0.0.1:" + port,
        "ops:pw@127.0.0.1:" + port, "http://127.0.0.1:" + port + "/ignored"}) {
    SCOPED_TRACE(url);
    auto r = GetLocalIP(url);
    if (url.ends_with("/ignored")) {  // the port part then holds the path: it does not resolve
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().text();
    ASSERT_EQ(r->rfind("127.0.0.1:", 0), 0u) << *r;
    EXPECT_NE(r->substr(10), port);  // the local port, not the companion's
  }
}

TEST(NetutilTest, Failures) {
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"", "GetLocalIP:invalid remote url"},
      {"http://:80", "GetLocalIP:invalid remote url"},
      {"http://nosuchhost.invalid:80", "lookup nosuchhost.invalid: "},
      {"127.0.0.1:1", "GetLocalIP:failed"},  // refused
      // User information is left out of the lookup, so its password is never shown.
      {"http://user:pw@nosuchhost.invalid:80", "lookup nosuchhost.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = GetLocalIP(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text().rfind(c.want_prefix, 0), 0u) << r.status().text();
  }
}

// A host that takes no more connections (a full accept queue drops the attempts, as a host that
// drops SYNs) ends the lookup within the connect bound, with the time-out in the line.
TEST(NetutilTest, ConnectIsBounded) {
  const int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lis, 0), 0);
  socklen_t len = sizeof a;
  getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;  // never accepted: the queue stays full
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  testing::internal::CaptureStderr();
  auto r = GetLocalIP("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const std::string err = testing::internal::GetCapturedStderr();
  for (int fd : fillers) close(fd);
  close(lis);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "GetLocalIP:failed");
  EXPECT_NE(err.find("GetLocalIP: dial tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                     ": i/o timeout"),
            std::string::npos)
      << err;
}

TEST(NetutilTest, MaskUrlPassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:pw@host:8080/a?b=c", "http://user:***@host:8080/a?b=c"},
      {"http://user:p@ss@host:1", "http://user:***@host:1"},
      {"user:pw@host:1", "user:***@host:1"},
      {"http://user@host:1", "http://user@host:1"},    // no password
      {"http://host:1/a@b:c", "http://host:1/a@b:c"},  // an @ in the path only
      {"http://10.1.2.3:6868", "http://10.1.2.3:6868"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(httputil::MaskUrlPassword(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace pelkin::utils::netutil
