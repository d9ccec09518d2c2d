// The loopback HTTP peer through its fixture: plain and chunked answers, the request kept per
// connection.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Reads the peer's port from the file "port" in HTTP_ECHO_DIR, or in the working directory when
// the variable is unset. A missing or unreadable number leaves 0, which the test rejects before it
// builds a client.
int Port() {
  const char* dir = std::getenv("HTTP_ECHO_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/port");
  int port = 0;
  in >> port;
  return port;
}

TEST(HttpEchoTest, AnswersPlainAndChunkedAndKeepsTheLastRequest) {
  const int port = Port();
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);  // the peer keeps the last request per connection
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  struct Case {
    const char* path;
    const char* body;
    bool chunked;
  } cases[] = {
      {"/echo", "<a>plain</a>", false},
      {"/chunked?size=3", "<b>in chunks</b>", true},
      {"/chunked", "", true},
  };
  for (const Case& k : cases) {
    httplib::Headers headers{{"X-Probe", "1"}};
    auto res = c.Post(k.path, headers, k.body, "text/xml");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 200) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    // Comparing the two booleans makes the plain case fail if its answer does come chunked.
    EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", k.chunked) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml") << k.path;
    // This has to travel on the same connection as the POST above, so it runs before the next case
    // replaces the kept request.
    auto last = c.Get("/last");
    ASSERT_TRUE(last);
    const std::string want_head = std::string("POST ") + k.path + " HTTP/1.1\r\n";
    // rfind with position 0 matches only at the start, so this is a prefix check on the request
    // line.
    EXPECT_EQ(last->body.rfind(want_head, 0), 0u) << last->body;
    EXPECT_NE(last->body.find("\r\nX-Probe: 1\r\n"), std::string::npos) << last->body;
    EXPECT_NE(last->body.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
    // With the empty body the tail is just the blank line, so nothing may follow the headers.
    const std::string tail = std::string("\r\n\r\n") + k.body;
    EXPECT_EQ(last->body.substr(last->body.size() - tail.size()), tail) << last->body;
    EXPECT_EQ(last->body.find("REMOTE_ADDR"), std::string::npos);
  }
}

}  // namespace
