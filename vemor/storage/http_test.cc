/*
 * Checks the HTTP client end to end against servers on the loopback interface, through its public
 * calls only. StandIn answers well-formed requests by route, while RawHttpServer hands each test
 * the socket, for broken answers, withheld answers and watching the client hang up. Handlers run
 * apart from the test thread and report back through captured counters and flags, which the test
 * compares with the returned code, error text and data. Counting requests or accepted connections
 * is what proves how many attempts were made, since the result alone doesn't show it.
 */
#include "vemor/storage/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/eventually.h"
#include "test/support/raw_http.h"

namespace vemor::storage {
namespace {

using namespace std::chrono_literals;
using ::test::RawHttpServer;

// A cpp-httplib server on a free loopback port, serving on its own thread.
class StandIn {
 public:
  // Binding comes before the thread starts, so the port is known to url() as soon as construction
  // ends. The wait for is_running keeps a test from using or stopping a server that has not begun
  // to serve.
  StandIn() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    EXPECT_TRUE(base::Eventually([this] { return svr.is_running(); }));
  }
  // stop() makes listen_after_bind return, and only then can join() finish. Without the join,
  // destroying a running std::thread would end the process.
  ~StandIn() {
    svr.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};

// The default of 2000 ms is wider than the client's own 500 ms, so a loaded machine doesn't turn a
// status or body case into a time-out.
HttpOptions Opts(int retry, int timeout_ms = 2000) {
  HttpOptions o;
  o.retry = retry;
  o.timeout_ms = timeout_ms;
  return o;
}

TEST(HttpDownloadTest, SuccessStatusFailuresAndRetries) {
  StandIn s;
  // Atomic because the handlers count on server threads while the test thread reads and resets.
  std::atomic<int> fails{0}, posts{0};
  s.svr.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("0123456789", "application/octet-stream");
  });
  s.svr.Get("/fail", [&](const httplib::Request&, httplib::Response& r) {
    fails++;
    r.status = 500;
    r.set_content("not read", "text/plain");
  });
  s.svr.Get("/hop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok"); });
  s.svr.Post("/post", [&](const httplib::Request& q, httplib::Response& r) {
    posts++;
    // A wrong header or body is answered with 400, so it surfaces below as a failed code, and the
    // repeated attempts would also push posts past 1.
    if (q.get_header_value("Content-Type") != "application/json" || q.body != R"({"a":1})") {
      r.status = 400;
      return;
    }
    r.set_content("posted", "text/plain");
  });

  HttpResult ok = HttpDownload(s.url("/ok"), Opts(3));
  EXPECT_EQ(ok.code, 0);
  EXPECT_TRUE(ok.err.nil());
  EXPECT_EQ(ok.data, "0123456789");

  HttpResult hop = HttpDownload(s.url("/hop"), Opts(3));
  EXPECT_EQ(hop.code, 0);
  EXPECT_EQ(hop.data, "0123456789");

  HttpResult bad = HttpDownload(s.url("/fail"), Opts(3));
  // A 500 counts as a failed attempt, so all three are used up and the last one's outcome comes
  // back. The handler's body must not leak into data.
  EXPECT_EQ(fails.load(), 3);
  EXPECT_EQ(bad.code, frame::kHttpStatusFail);
  EXPECT_EQ(bad.err.text(), "http download fail with 500 Internal Server Error");
  EXPECT_EQ(bad.data, "");

  // Fewer than one attempt still makes one.
  for (int retry : {0, -2}) {
    SCOPED_TRACE(retry);
    // Starts from zero for each value: the download above left 3 here, and the previous round
    // leaves 1.
    fails = 0;
    HttpResult r = HttpDownload(s.url("/fail"), Opts(retry));
    EXPECT_EQ(fails.load(), 1);
    EXPECT_EQ(r.code, frame::kHttpStatusFail);
  }

  HttpResult post = HttpPost(s.url("/post"), R"({"a":1})", Opts(3));
  EXPECT_EQ(post.code, 0);
  EXPECT_EQ(post.data, "posted");
  EXPECT_EQ(posts.load(), 1);
}

TEST(HttpDownloadTest, OnlyHttpAndHttpsAreFetched) {
  StandIn s;
  s.svr.Get("/to-file", [](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("file:///etc/hostname");
  });
  s.svr.Get("/to-ftp", [](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("ftp://127.0.0.1/x");
  });
  // The first three URLs name a refused scheme directly; the last two reach one through a redirect
  // from an accepted http URL. Both must end as a request failure, not as a status failure
  // carrying the redirect's status.
  for (const std::string& url :
       {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x"),
        std::string("gopher://127.0.0.1/"), s.url("/to-file"), s.url("/to-ftp")}) {
    SCOPED_TRACE(url);
    HttpResult r = HttpDownload(url, Opts(1));
    EXPECT_EQ(r.code, frame::kHttpRequestFail);
    EXPECT_FALSE(r.err.nil());
    EXPECT_EQ(r.data, "");
  }
}

TEST(HttpDownloadTest, NoConnectionIsARequestFailureOnEveryAttempt) {
  int port;
  {
    // Borrows a port from a listener that is destroyed at the end of the block, which gives an
    // address where a connection should be refused at once instead of timing out.
    RawHttpServer gone([](int, int) {});
    port = gone.port();
  }  // closed: nothing listens there any more
  HttpResult r = HttpDownload("http://127.0.0.1:" + std::to_string(port) + "/", Opts(2));
  EXPECT_EQ(r.code, frame::kHttpRequestFail);
  EXPECT_NE(r.err.text(), "");
}

// Answers that only a raw socket produces.
struct RawCase {
  const char* name;
  const char* answer;  // sent after the request; the connection closes afterwards
  bool post;
  int code;
  const char* err;  // exact text; nullptr: any failure text
  // Expected even when the call fails: a body that breaks off keeps the part already read.
  const char* data;
};
// The unusual reasons show that the error text repeats what the server sent, not a standard phrase
// for the code. In "body cut short" the head promises 10 bytes but only 3 arrive before the close,
// so the status is 200 and the read still fails.
constexpr RawCase kRaw[] = {
    {"own reason", "HTTP/1.1 500 Boom\r\nContent-Length: 0\r\n\r\n", false, frame::kHttpStatusFail,
     "http download fail with 500 Boom", ""},
    {"own reason, post", "HTTP/1.1 503 Busy Now\r\nContent-Length: 0\r\n\r\n", true,
     frame::kHttpStatusFail, "http post fail with 503 Busy Now", ""},
    {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
     frame::kHttpBodyRead, nullptr, "abc"},
    {"not http at all", "SSH-2.0-OpenSSH\r\n", false, frame::kHttpRequestFail, nullptr, ""},
};

TEST(HttpDownloadTest, RawAnswers) {
  for (const RawCase& tc : kRaw) {
    SCOPED_TRACE(tc.name);
    RawHttpServer srv([&](int fd, int) {
      // The request is read first because closing a socket with unread input can reset the
      // connection and lose the answer on its way to the client.
      RawHttpServer::ReadRequest(fd);
      RawHttpServer::Write(fd, tc.answer);
    });
    HttpResult r = tc.post ? HttpPost(srv.url(), "{}", Opts(1)) : HttpDownload(srv.url(), Opts(1));
    EXPECT_EQ(r.code, tc.code);
    if (tc.err)
      EXPECT_EQ(r.err.text(), tc.err);
    else
      EXPECT_NE(r.err.text(), "");
    EXPECT_EQ(r.data, tc.data);
  }
}

TEST(HttpDownloadTest, BodyOverTheLimitFails) {
  StandIn s;
  s.svr.Get("/big", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(17, 'x'), "application/octet-stream");
  });
  HttpOptions o = Opts(1);
  // One byte less than the 17-byte body. Raising it to 17 below succeeds, so the limit is
  // inclusive.
  o.max_body = 16;
  HttpResult r = HttpDownload(s.url("/big"), o);
  EXPECT_EQ(r.code, frame::kHttpBodyRead);
  EXPECT_LE(r.data.size(), 16u);
  o.max_body = 17;
  EXPECT_EQ(HttpDownload(s.url("/big"), o).code, 0);
}

// Bodies over the limit are refused and nothing of them is kept: one announced by its length
// before any of it is read (the server holds the body back: reading would wait for it), one
// without a length once it passes the limit.
TEST(HttpDownloadTest, BodyOverTheLimitIsRefusedAndDropped) {
  // With a limit of 1048576 bytes, the first head announces 1073741824. The second announces a
  // number too large for a 64-bit integer, which must not pass as small or absent. The third
  // announces nothing and sends 3145728 bytes, so only counting while reading can catch it.
  struct Case {
    const char* name;
    std::string head;
    std::size_t send;  // body bytes sent after the head
  } cases[] = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 0},
      {"announced, beyond 64 bits",
       "HTTP/1.1 200 OK\r\ncontent-length: 99999999999999999999999\r\n\r\n", 0},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 3u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer srv([&](int fd, int) {
      RawHttpServer::ReadRequest(fd);
      // The server then keeps the connection open until the client leaves. A client that waited
      // for the announced body would run into its 20000 ms limit and report a time-out instead of
      // kHttpBodyRead.
      RawHttpServer::Write(fd, c.head + std::string(c.send, 'x'));
      (void)RawHttpServer::PeerClosesWithin(fd, 20s);
    });
    HttpOptions o = Opts(1, 20000);
    o.max_body = 1u << 20;
    HttpResult r = HttpDownload(srv.url(), o);
    EXPECT_EQ(r.code, frame::kHttpBodyRead);
    EXPECT_NE(r.err.text().find("response body larger than 1048576 bytes"), std::string::npos)
        << r.err.text();
    EXPECT_EQ(r.data, "");
  }
  // At the limit, in many pieces: the whole body.
  RawHttpServer srv([&](int fd, int) {
    RawHttpServer::ReadRequest(fd);
    std::string body;
    // A repeating alphabet makes lost or reordered pieces visible, which a single repeated letter
    // would not.
    for (int i = 0; i < (1 << 20); ++i) body += static_cast<char>('a' + i % 26);
    RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  });
  HttpOptions o = Opts(1, 20000);
  o.max_body = 1u << 20;
  HttpResult r = HttpDownload(srv.url(), o);
  ASSERT_EQ(r.code, 0) << r.err.text();
  ASSERT_EQ(r.data.size(), 1u << 20);
  // Samples the body instead of comparing every byte. The step 4093 leaves 11 when divided by 26,
  // so successive samples expect different letters: 'a' at 0, 'l' at 4093, 'w' at 8186.
  for (std::size_t i = 0; i < r.data.size(); i += 4093) {
    ASSERT_EQ(r.data[i], static_cast<char>('a' + i % 26)) << i;
  }
}

// The first attempt is held without an answer past the limit: it is cancelled (the server sees
// the connection close) and the second attempt's answer is returned.
TEST(HttpDownloadTest, SlowAttemptIsCancelledAndTheNextAnswers) {
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "post" : "download");
    std::atomic<bool> first_cancelled{false};
    RawHttpServer srv([&](int fd, int n) {
      RawHttpServer::ReadRequest(fd);
      // n numbers the connections from 0, so only the first attempt is held. The 5 s wait outlasts
      // the 1000 ms limit, and the flag becomes true only if the client itself closes.
      if (n == 0) {
        first_cancelled = RawHttpServer::PeerClosesWithin(fd, 5s);
        return;
      }
      RawHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
    });
    // The first attempt is never answered; the limit leaves the second one ample time.
    HttpResult r =
        post ? HttpPost(srv.url(), "{}", Opts(3, 1000)) : HttpDownload(srv.url(), Opts(3, 1000));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, "fresh");
    EXPECT_TRUE(first_cancelled.load());
    // Three attempts were allowed, but the second one's success ends the call.
    EXPECT_EQ(srv.accepted(), 2);
  }
}

TEST(HttpDownloadTest, EveryAttemptTimingOutReportsTheLimit) {
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "post" : "download");
    RawHttpServer srv([](int fd, int) {
      RawHttpServer::ReadRequest(fd);
      (void)RawHttpServer::PeerClosesWithin(fd, 5s);
    });
    HttpResult r =
        post ? HttpPost(srv.url(), "{}", Opts(2, 100)) : HttpDownload(srv.url(), Opts(2, 100));
    EXPECT_EQ(r.code, frame::kHttpTimeout);
    // The text names the limit of one attempt, 100 ms, not the 200 ms spent on both, and it says
    // "download" for a post too.
    EXPECT_EQ(r.err.text(), "http download fail time out > 100 ms");
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(srv.accepted(), 2);
  }
}

// The exchange the task database uses: every status's body is read.
TEST(HttpDoTest, PutReadsTheBodyOfAnyStatus) {
  StandIn s;
  // Starts as "unset" so that the empty value expected below can only come from the handler having
  // run and found no such header.
  std::string got_type = "unset", got_body;
  s.svr.Put("/db", [&](const httplib::Request& q, httplib::Response& r) {
    got_type = q.get_header_value("Content-Type");
    got_body = q.body;
    r.status = 404;
    r.set_content(R"({"code":7})", "application/json");
  });
  HttpRequest req;
  req.method = "PUT";
  req.url = s.url("/db");
  req.body = R"({"k":"v"})";
  // With the default, the 404 would end the exchange before its body was read.
  req.body_only_on_200 = false;
  req.timeout = 2s;
  HttpResponse r = HttpDo(req);
  // kDone says only that the exchange completed; a caller of HttpDo has to check status
  // separately.
  EXPECT_EQ(r.outcome, HttpResponse::Outcome::kDone);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.status_line, "404 Not Found");
  EXPECT_EQ(r.body, R"({"code":7})");
  EXPECT_EQ(got_type, "");  // no content type was asked for, none is sent
  EXPECT_EQ(got_body, R"({"k":"v"})");
}

}  // namespace
}  // namespace vemor::storage
