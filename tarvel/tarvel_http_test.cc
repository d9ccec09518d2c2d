/*
 * Drives TarvelHttp over loopback against scripted servers and compares requests, return codes,
 * sizes and log lines with fixed expectations. Each server's handler plays the peer on one
 * accepted connection while the test thread makes the blocking call, so data both sides touch
 * needs a lock or an atomic. The size argument goes in as the buffer's capacity and comes back as
 * the body's length, so it is set again before a call that must receive another body. Log counts
 * cover everything the test has logged so far, which makes the order of calls matter.
 */
#include "tarvel/tarvel_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/eventually.h"
#include "test/support/raw_http.h"
#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_test_util.h"
#include "tests/peers/companion/companion_server.h"

namespace tarvel {
namespace {

using ::test::RawHttpServer;
using testing::RefusingPort;
using testing::SdkCaseDir;
using testing::SdkLogFile;

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

// Reads a whole request: its head, then Content-Length bytes of body.
std::string ReadWholeRequest(int fd) {
  // What comes back may already hold part of the body behind the head, so the loop below fetches
  // only what is still missing.
  std::string got = RawHttpServer::ReadRequest(fd);
  const std::size_t head = got.find("\r\n\r\n");
  const std::size_t cl = got.find("Content-Length: ");
  // A GET carries no Content-Length and is returned as first read.
  if (head == std::string::npos || cl == std::string::npos) return got;
  // The total counts from the request's first byte: 4 skips the blank line, 16 skips the text
  // "Content-Length: ", and stoul stops at the CR. With the head ending at offset 100 and a
  // 13-byte body, want is 117.
  const std::size_t want = head + 4 + std::stoul(got.substr(cl + 16));
  char buf[4096];
  while (got.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The time-out lives in options that outlast a test, so it is saved before and put back after,
// whatever the test set. log_ is built from the path of dir_, so dir_ has to be declared first.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tarvel_options().http_timeout; }
  void TearDown() override { tarvel_options().http_timeout = saved_; }
  SdkCaseDir dir_;
  SdkLogFile log_{dir_.path()};
  std::chrono::milliseconds saved_;
};

TEST_F(HttpTest, RequestsByteForByte) {
  std::mutex mu;
  std::vector<std::string> got;
  RawHttpServer srv([&](int fd, int) {
    std::string req = ReadWholeRequest(fd);
    {
      std::lock_guard lk(mu);
      // The request is stored before the answer is written, so once the client has its answer the
      // entry is already in the list.
      got.push_back(std::move(req));
    }
    RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string host = Host(srv.port());
  char buf[64];
  int size = sizeof buf;
  const std::string body = R"({"srv":"svc"})";
  // This URL has a scheme and the GETs below have none; both forms must give the same Host line.
  ASSERT_EQ(TarvelHttp().TarvelHttpPost({"http://" + host + "/tarvel/v1/path/get.do"}, body.data(),
                                        static_cast<int>(body.size()), buf, &size),
            0);
  EXPECT_EQ(std::string(buf, size), "ok");
  size = sizeof buf;
  ASSERT_EQ(TarvelHttp().TarvelHttpGet({host + "/tarvel/v1/zkaddrs/query.do"}, buf, &size), 0);
  size = sizeof buf;
  ASSERT_EQ(TarvelHttp().TarvelHttpGet({host}, buf, &size), 0);  // no path: "/"
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 3u);
  // The 13 is the byte length of {"srv":"svc"}. Header order is part of the expectation, and the
  // GET below must send no Content-Length.
  EXPECT_EQ(got[0], "POST /tarvel/v1/path/get.do HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Length: 13\r\nContent-Type: application/json; "
                        "charset=utf-8\r\n\r\n" +
                        body);
  EXPECT_EQ(got[1], "GET /tarvel/v1/zkaddrs/query.do HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n");
  EXPECT_EQ(got[2].substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST_F(HttpTest, AttemptsGoRoundTheList) {
  const int refused = RefusingPort();
  char buf[16];
  int size = sizeof buf;
  // One URL is fewer than 4, so the POST makes three attempts on it: three connect lines, then a
  // single summary line.
  EXPECT_EQ(TarvelHttp().TarvelHttpPost({Host(refused)}, "{}", 2, buf, &size), kTarvelConnectFail);
  EXPECT_EQ(log_.count("[ERR] TarvelHttp::TarvelHttpPost | http connect fail with err:11002, url:" +
                       Host(refused)),
            3);
  EXPECT_EQ(log_.count("[ERR] TarvelHttp::TarvelHttpPost | http post message fail with "
                       "err:11002, msg:{}"),
            1);

  // Five URLs: one try each, in order. Two: first, second, first.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back("127.0.0.1:" + std::to_string(RefusingPort()) + "/p");
  EXPECT_EQ(TarvelHttp().TarvelHttpPost(five, "{}", 2, buf, &size), kTarvelConnectFail);
  std::vector<std::string> order;
  for (const std::string& l : log_.lines()) {
    // Summary lines carry no "url:", so only the per-attempt lines are collected. The log still
    // holds the three attempts made above, hence 3 + 5 = 8 entries, and the comparison starts at
    // the fourth.
    const std::size_t at = l.find("url:");
    if (at != std::string::npos && l.find("TarvelHttpPost") != std::string::npos) {
      order.push_back(l.substr(at + 4));
    }
  }
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), five);

  const std::vector<std::string> two = {Host(RefusingPort()), Host(RefusingPort())};
  EXPECT_EQ(TarvelHttp().TarvelHttpPost(two, "{}", 2, buf, &size), kTarvelConnectFail);
  const auto lines = log_.lines();
  std::vector<std::string> last;
  for (const std::string& l : lines) {
    if (l.find("connect fail") != std::string::npos) last.push_back(l.substr(l.find("url:") + 4));
  }
  // Older connect failures are in the list as well; only its last three entries belong to the call
  // with two URLs.
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{two[0], two[1], two[0]}));

  // A GET tries each URL once.
  EXPECT_EQ(TarvelHttp().TarvelHttpGet(two, buf, &size), kTarvelConnectFail);
  // No GET came earlier in this test, so the count over the whole log is this call's two attempts.
  EXPECT_EQ(log_.count("TarvelHttpGet | http connect fail"), 2);
  EXPECT_EQ(log_.count("[ERR] TarvelHttp::TarvelHttpGet | http get message fail with err:11002."),
            1);
}

TEST_F(HttpTest, AnswersTable) {
  struct Case {
    const char* name;
    std::string answer;
    int buf_size;
    int want;
    std::string body;  // expected body (or, for 10009, its length as text)
  };
  const std::string big(20000, 'b');
  // Chunks of 5 and 6 bytes join to the 11 bytes "hello world"; the ";x=1" after the second size
  // is a chunk extension and must not reach the body.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
      "0\r\n\r\n";
  // A status line that has its line end is enough for a result: without the blank line the answer
  // counts as 200 with an empty body, while without any line end it is bad data. The body is
  // delivered with 404 and with a missing status number too. A body of exactly the buffer's size
  // fits, so no room is needed for a terminator.
  const Case cases[] = {
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 64, 404,
       "nope"},
      {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big, 10240,
       kTarvelBufferSmall, "20000"},
      {"body fits", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big, 20000, 0, big},
      {"no blank line", "HTTP/1.1 200 OK\r\nServer: x", 64, 0, ""},
      {"no line end", "HTTP/1.1 200 OK", 64, kTarvelBadData, ""},
      {"no status number", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok", 64, kTarvelBadData, "ok"},
      {"chunked", chunked, 64, 0, "hello world"},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", 64, 0, "all of it"},
      {"2xx other than 200", "HTTP/1.1 204 No Content\r\n\r\n", 64, 204, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttpServer srv([&](int fd, int) {
      RawHttpServer::ReadRequest(fd);
      RawHttpServer::Write(fd, tc.answer);
    });
    std::string buf(static_cast<std::size_t>(tc.buf_size), '\0');
    int size = tc.buf_size;
    EXPECT_EQ(TarvelHttp().TarvelHttpGet({Host(srv.port())}, buf.data(), &size), tc.want);
    // When the body does not fit, size reports the 20000 bytes needed and the buffer's content is
    // not checked.
    if (tc.want == kTarvelBufferSmall) {
      EXPECT_EQ(std::to_string(size), tc.body);
    } else {
      EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(size)), tc.body);
    }
  }
  // Only one case overflows its buffer. The number after dataLen is left out of the match.
  EXPECT_EQ(log_.count("[ERR] TarvelHttp::TarvelHttpRecv | bufSize:10240, bodyLen:20000, dataLen:"),
            1);
}

TEST_F(HttpTest, BodyAfterTheHeadAndWholeChunksNeedNoClose) {
  // The head first, the body only once the client has shown it is still waiting; a server that
  // keeps the connection open after answering with a body of two whole reads.
  tarvel_options().http_timeout = std::chrono::seconds(60);
  // The end must be recognised from Content-Length: a client that waited for a close would sit
  // here until the 60-second time-out.
  const std::string two_reads(20480, 'z');
  std::atomic<bool> done{false};
  RawHttpServer srv([&](int fd, int n) {
    RawHttpServer::ReadRequest(fd);
    // The first connection gets head and body apart, the second gets both in one write.
    if (n == 0) {
      RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
      // The client must still be connected 100 ms after a head without its body.
      EXPECT_FALSE(RawHttpServer::PeerClosesWithin(fd, std::chrono::milliseconds(100)));
      RawHttpServer::Write(fd, "body");
    } else {
      RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20480\r\n\r\n" + two_reads);
    }
    // The connection stays open until the client closes it or the test is over. Leaving on the
    // client's close matters, because the server takes the next connection only after this handler
    // returns.
    while (!done) {
      if (RawHttpServer::PeerClosesWithin(fd, std::chrono::seconds(30))) break;
    }
  });
  std::string buf(30000, '\0');
  int size = 30000;
  EXPECT_EQ(TarvelHttp().TarvelHttpGet({Host(srv.port())}, buf.data(), &size), 0);
  EXPECT_EQ(std::string(buf.data(), size), "body");
  size = 30000;
  EXPECT_EQ(TarvelHttp().TarvelHttpGet({Host(srv.port())}, buf.data(), &size), 0);
  EXPECT_EQ(size, 20480);
  done = true;
}

TEST_F(HttpTest, CompanionStandInAnswersInTwoWrites) {
  peers::companion::CompanionServer companion;
  companion.AddPath("/tarvel/v1/zkaddrs/query.do");
  companion.SetAnswer("/tarvel/v1/zkaddrs/query.do",
                      {200, R"({"addrs":["127.0.0.1:2181"]})", std::chrono::milliseconds(0)});
  ASSERT_TRUE(companion.Start());
  // Repeating the call gives the arrival of the two writes a chance to vary, in one read or in
  // two.
  for (int i = 0; i < 20; ++i) {
    std::string buf;
    int size = 0;
    ASSERT_EQ(
        TarvelHttpGetGrowing({Host(companion.port()) + "/tarvel/v1/zkaddrs/query.do"}, buf, size),
        0);
    EXPECT_EQ(buf, R"({"addrs":["127.0.0.1:2181"]})");
  }
  // One request per call: an answer in two pieces must not cause a second try.
  EXPECT_EQ(companion.RecordsOf("/tarvel/v1/zkaddrs/query.do").size(), 20u);
}

TEST_F(HttpTest, SilentOversizedAndClosingPeers) {
  tarvel_options().http_timeout = std::chrono::milliseconds(200);
  // The handler reads the request and then says nothing until the client gives up, so each of the
  // three attempts runs into the 200 ms time-out.
  RawHttpServer silent([](int fd, int) {
    RawHttpServer::ReadRequest(fd);
    (void)RawHttpServer::PeerClosesWithin(fd, std::chrono::seconds(10));
  });
  char buf[16];
  int size = sizeof buf;
  // Nothing arrives within the time-out: no status line.
  EXPECT_EQ(TarvelHttp().TarvelHttpPost({Host(silent.port())}, "{}", 2, buf, &size),
            kTarvelBadData);
  // The server takes its connections one after the other: the last attempt may still wait in
  // its backlog when the call returns.
  EXPECT_TRUE(base::Eventually([&] { return silent.accepted() >= 3; }, std::chrono::seconds(5)));
  // The wait above proves at least three connections; this check rules out a fourth seen by then.
  EXPECT_EQ(silent.accepted(), 3);

  // With 30 seconds allowed, the size limit should end the next call rather than the clock.
  tarvel_options().http_timeout = std::chrono::seconds(30);
  // The 20 blocks of 1 MiB exceed kMaxAnswer, which is 16777216 bytes. The result is a receive
  // failure and not the too-small buffer, although the 16-byte buffer would not do either.
  RawHttpServer huge([](int fd, int) {
    RawHttpServer::ReadRequest(fd);
    RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n");
    const std::string block(1 << 20, 'h');
    for (int i = 0; i < 20; ++i) RawHttpServer::Write(fd, block);
  });
  size = sizeof buf;
  EXPECT_EQ(TarvelHttp().TarvelHttpGet({Host(huge.port())}, buf, &size), kTarvelRecvFail);

  // A peer that closes at once while a large body is sent: an error, never SIGPIPE.
  RawHttpServer closing([](int, int) {});
  // At 8 MiB the send is likely to be still running when the peer closes. Whether the failure
  // shows in sending or receiving depends on timing, so only a nonzero result is required.
  const std::string body(8 << 20, 'x');
  size = sizeof buf;
  const int err = TarvelHttp().TarvelHttpPost({Host(closing.port())}, body.data(),
                                              static_cast<int>(body.size()), buf, &size);
  EXPECT_NE(err, 0);
}

TEST_F(HttpTest, GrowingStopsAfterThreeRounds) {
  // The counter makes the bodies 20000, 21000, 22000 and 23000 bytes long, so a buffer grown to
  // the length just reported is 1000 bytes short the next time.
  int n = 0;
  RawHttpServer srv([&](int fd, int) {
    RawHttpServer::ReadRequest(fd);
    // Each answer a little larger than the one before.
    const std::string body(static_cast<std::size_t>(20000 + 1000 * n++), 'g');
    RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
  });
  std::string buf;
  int size = 0;
  EXPECT_EQ(TarvelHttpGetGrowing({Host(srv.port())}, buf, size), kTarvelBufferSmall);
  // Four connections are the first try plus three rounds with a larger buffer.
  EXPECT_EQ(srv.accepted(), 4);
  // An empty URL list and a null body are refused as arguments, the latter even with length 0 and
  // a server listening.
  EXPECT_EQ(TarvelHttp().TarvelHttpGet({}, buf.data(), &size), kTarvelBadArgument);
  EXPECT_EQ(TarvelHttp().TarvelHttpPost({Host(srv.port())}, nullptr, 0, buf.data(), &size),
            kTarvelBadArgument);
}

}  // namespace
}  // namespace tarvel
