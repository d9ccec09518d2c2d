// The S3 client against small stand-ins: a cpp-httplib store that fails what the test asks
// for, and raw sockets that answer garbage or close mid-reply.
#include "korrin/zandle/s3/s3_client.h"

#include "base/eventually.h"
#include "tests/peers/slow_proxy/slow_proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korrin::zandle::s3 {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "very-secret-key-0123";

class StubStore {
 public:
  StubStore() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    if (!base::Eventually([this] { return svr_.is_running(); }))
      ADD_FAILURE() << "stub store not running";
  }
  ~StubStore() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return svr_; }
  void Record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
    requests_.push_back(req.method + " " + req.path + q);
    sizes_.push_back(req.body.size());
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }
  void Stall(std::chrono::milliseconds d) {  // interrupted when the store stops
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return stopping_; });
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::size_t> sizes_;
};

std::shared_ptr<S3Client> Client(const std::string& endpoint, std::chrono::seconds stall = 10s) {
  S3Client::Options o;
  o.access_key_id = "AKID";
  o.secret_key = kSecret;
  o.endpoint = endpoint;
  o.stall_timeout = stall;
  auto c = S3Client::Make(o);
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(ZandleS3ClientTest, FailedPartAbortsTheUpload) {
  StubStore store;
  auto& s = store.server();
  s.Post("/b/k", [&](const httplib::Request& req, httplib::Response& res) {
    store.Record(req);
    if (req.has_param("uploads")) {
      res.set_content(
          "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
          "</InitiateMultipartUploadResult>",
          "application/xml");
    }
  });
  s.Put("/b/k", [&](const httplib::Request& req, httplib::Response& res) {
    store.Record(req);
    if (req.get_param_value("partNumber") == "2") {
      res.status = 500;
      res.set_content("<Error><Code>InternalError</Code><Message>part refused</Message></Error>",
                      "application/xml");
      return;
    }
    res.set_header("ETag", "\"e" + req.get_param_value("partNumber") + "\"");
  });
  s.Delete("/b/k", [&](const httplib::Request& req, httplib::Response& res) {
    store.Record(req);
    res.status = 204;
  });
  auto c = Client(store.endpoint());
  const std::string body(2 * kPartSize + 10, 'x');
  EXPECT_EQ(c->Upload("b", "k", body).text(), "InternalError: part refused (status code: 500)");
  const auto reqs = store.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front(), "POST /b/k?uploads=");
  EXPECT_EQ(reqs.back(), "DELETE /b/k?uploadId=up-1");
  for (const auto& r : reqs) EXPECT_NE(r.rfind("POST /b/k?uploadId", 0), 0u) << "completed: " << r;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].rfind("PUT", 0) != 0) continue;
    const bool last = reqs[i].find("partNumber=3") != std::string::npos;
    EXPECT_EQ(store.sizes()[i], last ? 10u : kPartSize) << reqs[i];
  }
}

TEST(ZandleS3ClientTest, ErrorBodiesAreBoundedAndSecretsNeverShow) {
  StubStore store;
  std::string late = std::string(kMaxErrorBody + 10, ' ') + "<Error><Code>Late</Code></Error>";
  store.server().Put("/b/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 403;
    // A store that echoes what it was sent, secret included.
    res.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>" +
                        req.get_header_value("Authorization") + " " + kSecret +
                        "</Message></Error>" + std::string(1 << 20, ' '),
                    "application/xml");
  });
  store.server().Put("/b/late", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(late, "application/xml");
  });
  auto c = Client(store.endpoint());
  const std::string text = c->PutObject("b", "echo", "x").text();
  EXPECT_EQ(text.rfind("SignatureDoesNotMatch: AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(text.find("Signature=[redacted]"), std::string::npos) << text;
  EXPECT_EQ(c->PutObject("b", "late", "x").text(), "request failed (status code: 403)");
}

TEST(ZandleS3ClientTest, StalledStoreFailsAfterTheStallTimeout) {
  StubStore store;
  store.server().Put("/b/k",
                     [&](const httplib::Request&, httplib::Response&) { store.Stall(20s); });
  auto c = Client(store.endpoint(), 1s);
  const base::Status st = c->PutObject("b", "k", "x");
  EXPECT_FALSE(st.ok());
}

// A store that answers 200 at once and then sends the rest one byte at a time, faster than the
// stall limit notices: only the whole-request limit ends the request.
TEST(ZandleS3ClientTest, TricklingAnswerFailsWithinTheRequestLimit) {
  StubStore store;
  store.server().Put("/b/k", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200, 'x'), "text/plain");
  });
  slow_proxy::SlowProxy proxy("127.0.0.1", std::stoi(store.endpoint().substr(10)));
  ASSERT_TRUE(proxy.Start().ok());
  S3Client::Options o;
  o.access_key_id = "AKID";
  o.secret_key = kSecret;
  o.endpoint = proxy.endpoint();
  o.connect_timeout = 100ms;
  o.stall_timeout = 10s;
  auto c = S3Client::Make(o);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->PutObject("b", "k", "x").ok());  // passed through as it comes
  proxy.SetMode(slow_proxy::Mode::kTrickle, 20ms);
  const base::Status st = (*c)->PutObject("b", "k", "x");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.text().find("Timeout"), std::string::npos) << st.text();
}

TEST(ZandleS3ClientTest, RequestLimitIsTwiceTheConnectBoundPlusTheBytesAtTheMinimumRate) {
  S3Client::Options o;
  EXPECT_EQ(S3Client::RequestLimit(o, 0), 20s);
  EXPECT_EQ(S3Client::RequestLimit(o, kPartSize + kMaxErrorBody), 40250ms);
  o.connect_timeout = 100ms;
  o.min_rate = 1000;
  EXPECT_EQ(S3Client::RequestLimit(o, 500), 700ms);
}

// A raw server that answers every connection with a fixed reply and closes.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        ::recv(c, buf, sizeof buf, 0);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ZandleS3ClientTest, GarbageOrAHalfReplyFails) {
  for (const std::string reply :
       {"garbage\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(reply);
    RawServer server(reply);
    auto c = Client(server.endpoint(), 2s);
    const std::string bytes(100, 'x');
    EXPECT_FALSE(c->Download("b", "k", -1).ok());  // the 206 has no object size
    if (reply.find("206") == std::string::npos) {
      EXPECT_FALSE(c->PutObject("b", "k", bytes).ok());
    }
  }
}

}  // namespace
}  // namespace korrin::zandle::s3
