#include "pelkin/utils/netutil.h"

#include <gtest/gtest.h>

#include "tests/peers/companion/companion_server.h"

namespace pelkin::utils::netutil {
namespace {

TEST(NetutilTest, LocalEndOfAConnectionToTheCompanion) {
  peers::companion::CompanionServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port, "127.0.0.1:" + port,
                                "http://127.0.0.1:" + port + "/ignored"}) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = GetLocalIP(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text().rfind(c.want_prefix, 0), 0u) << r.status().text();
  }
}

}  // namespace
}  // namespace pelkin::utils::netutil
