#include "vemor/storage/rabbit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/json.h"
#include "test/support/log_file.h"
#include "test/support/raw_http.h"
#include "test/support/tcp_relay.h"
#include "test/support/amqp_reader.h"

namespace vemor::storage {
namespace {

using namespace std::chrono_literals;
using ::test::LogFile;
using testing::AmqpReader;
using testing::BrokerPort;

std::string Queue(const std::string& name) {
  return "vemor-test-" + std::to_string(getpid()) + "-" + name;
}
std::string Host(int port) { return "amqp://127.0.0.1:" + std::to_string(port) + "/"; }

struct UrlCase {
  const char* host;
  const char* usr;
  const char* pass;
  const char* want;
};
constexpr UrlCase kUrls[] = {
    {"amqp://127.0.0.1:5672/", "guest", "guest", "amqp://guest:guest@127.0.0.1:5672/"},
    {"127.0.0.1:5672", "guest", "guest", "127.0.0.1:5672"},
    {"amqp://h/v", "a@b:c", "p/w:@x%", "amqp://a%40b%3Ac:p%2Fw%3A%40x%25@h/v"},
    {"amqps://h://x", "u", "p", "amqps://u:p@h://x"},
    {"", "u", "p", ""},
};

TEST(RabUrlTest, CredentialsGoAfterTheFirstSchemeSeparatorEncoded) {
  for (const UrlCase& tc : kUrls) {
    SCOPED_TRACE(tc.host);
    EXPECT_EQ(RabUrl(tc.host, tc.usr, tc.pass), tc.want);
  }
}

TEST(PublisherTest, EmptyHostLeavesPublishingOff) {
  Publisher p;
  EXPECT_TRUE(p.Init("", "guest", "guest", Queue("off"), nullptr).ok());
  EXPECT_TRUE(p.Publish("nothing", 3).ok());
  p.Fini();
}

TEST(PublisherTest, PublishesTheBodyOnlyToTheDurableQueue) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("basic");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  LogFile log;
  Publisher p;
  ASSERT_TRUE(p.Init(Host(port), "guest", "guest", q, log.log()).ok());
  EXPECT_TRUE(p.Publish(R"({"sid":"S"})", 3).ok());
  EXPECT_TRUE(p.Publish("second", -1).ok());  // a retry below 0 still makes one attempt

  std::optional<testing::Message> m = reader.Next(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, R"({"sid":"S"})");
  EXPECT_EQ(m->exchange, "");
  EXPECT_EQ(m->routing_key, q);
  EXPECT_EQ(m->property_flags, 0u);
  m = reader.Next(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "second");
  EXPECT_FALSE(reader.Get(q).has_value());
  // The queue exists as durable, not exclusive, not auto-deleted: other flags are refused.
  EXPECT_TRUE(reader.Declare(q, true, false, false));
  EXPECT_FALSE(reader.Declare(q, false, false, false));
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 0);
  p.Fini();
  EXPECT_TRUE(p.Publish("after fini", 0).ok());  // publishing is off: nothing is sent
  EXPECT_FALSE(reader.Get(q).has_value());
  reader.Delete(q);
}

// User name and password with "@", ":", "/" and "%" log in as they are.
TEST(PublisherTest, CredentialsNeedingEscapesLogIn) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("escaped");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  LogFile log;
  Publisher p;
  base::Status st = p.Init(Host(port), "vemor:test@user", "p@ss:w/rd%", q, log.log());
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(p.Publish("escaped", 0).ok());
  std::optional<testing::Message> m = reader.Next(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "escaped");
  p.Fini();
  reader.Delete(q);
}

TEST(PublisherTest, StartFailuresAreLoggedWithoutCredentials) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  const std::string taken = Queue("taken");
  reader.Delete(taken);
  ASSERT_TRUE(reader.Declare(taken, false, false, false));  // not durable: ours is refused

  int closed;
  {
    ::test::RawHttpServer gone([](int, int) {});
    closed = gone.port();
  }
  struct Case {
    std::string name, host, pass, queue, msg;
  };
  const Case cases[] = {
      {"nobody listens", Host(closed), "guest", Queue("a"), "rabbitmq init Dial fail"},
      {"no scheme", "127.0.0.1:" + std::to_string(port), "guest", Queue("a"),
       "rabbitmq init Dial fail"},
      {"wrong password", Host(port), "wrong@secret", Queue("a"), "rabbitmq init Dial fail"},
      {"queue declared otherwise", Host(port), "guest", taken, "rabbitmq init QueueDeclare fail"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogFile log;
    Publisher p;
    base::Status st = p.Init(tc.host, "guest", tc.pass, tc.queue, log.log());
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(p.Publish("never sent", 0).ok());  // publishing stays off: nothing is tried
    const std::string text = log.Text();
    EXPECT_NE(text.find(tc.msg), std::string::npos) << text;
    EXPECT_NE(text.find("\"url\":\"" + tc.host + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"err\":" + base::JsonEscape(st.text(), true)), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  reader.Delete(taken);
}

TEST(PublisherTest, SilentBrokerHoldsTheStartOnlyForTheBound) {
  ::test::RawHttpServer silent(
      [](int fd, int) { (void)::test::RawHttpServer::PeerClosesWithin(fd, 10s); });
  LogFile log;
  Publisher::Options o;
  o.io_timeout = 300ms;
  Publisher p(o);
  EXPECT_FALSE(p.Init(Host(silent.port()), "guest", "guest", Queue("silent"), log.log()).ok());
  EXPECT_EQ(log.Count("rabbitmq init Dial fail"), 1);
}

// The broker goes away (relay down): every attempt fails at once while the connection is made
// again in the background, the lines once per 10 s per kind; it comes back: the background task
// reconnects, the next publish delivers and tells the counts still pending.
TEST(PublisherTest, OutageRetriesReconnectsAndRecovers) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("outage");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  ::test::TcpRelay relay(port);
  LogFile log;
  base::FakeClock clock;
  Publisher::Options o;
  o.retry_pause = std::chrono::milliseconds(20);
  o.dial_backoff = std::chrono::milliseconds(10);
  o.dial_backoff_max = std::chrono::milliseconds(50);
  o.clock = &clock;
  Publisher p(o);
  ASSERT_TRUE(p.Init(Host(relay.port()), "guest", "guest", q, log.log()).ok());
  ASSERT_TRUE(p.Publish("before", 3).ok());
  std::optional<testing::Message> m = reader.Next(q);  // through the relay before it goes down
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "before");

  relay.Down();
  base::Status st = p.Publish("lost", 3);  // four attempts: one line, three counted
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.text().empty());  // the last attempt's error; the line tells the first one's
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 1);
  EXPECT_TRUE(base::Eventually([&] { return log.Count("rabbitmq recon Dial fail") == 1; }));

  EXPECT_FALSE(p.Publish("lost too", -5).ok());  // one attempt, counted
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 1);
  clock.Advance(10s);
  EXPECT_FALSE(p.Publish("lost again", 0).ok());
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 2);
  EXPECT_TRUE(log.Contains("\"left out\":4")) << log.Text();  // 3 + 1 publish failures
  EXPECT_FALSE(p.Publish("lost once more", 0).ok());          // counted

  // Until the background task has connected again, each attempt fails at once without sending
  // and is counted: the first one that works tells them all.
  relay.Up();
  int before = 0;
  ASSERT_TRUE(base::Eventually([&] {
    if (p.Publish("after", 0).ok()) return true;
    ++before;
    return false;
  }));
  EXPECT_TRUE(
      log.Contains("\"kind\":\"rabbitmq publish fail\",\"left out\":" + std::to_string(1 + before)))
      << log.Text();
  m = reader.Next(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "after");
  EXPECT_FALSE(reader.Get(q).has_value());
  p.Fini();
  reader.Delete(q);
}

// A dead broker and ten failing results a second for a minute: every result hears its error,
// and each kind of line is written once per 10 s.
TEST(PublisherTest, DeadBrokerCostsAFewLinesAMinute) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  ::test::TcpRelay relay(port);
  LogFile log;
  base::FakeClock clock;
  Publisher::Options o;
  o.retry_pause = std::chrono::milliseconds(0);
  o.dial_backoff = std::chrono::milliseconds(1);
  o.dial_backoff_max = std::chrono::milliseconds(5);
  o.clock = &clock;
  Publisher p(o);
  ASSERT_TRUE(p.Init(Host(relay.port()), "guest", "guest", Queue("dead"), log.log()).ok());
  relay.Down();
  int failed = 0;
  for (int i = 0; i < 600; ++i) {
    failed += p.Publish("result", 3).ok() ? 0 : 1;
    clock.Advance(100ms);
  }
  EXPECT_EQ(failed, 600);
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 6);
  // The background dials (woken by the first failure) write at most one line per 10 s of the
  // clock.
  EXPECT_TRUE(base::Eventually([&] { return log.Count("rabbitmq recon Dial fail") >= 1; }));
  EXPECT_LE(log.Count("rabbitmq recon Dial fail"), 7);
  p.Fini();
}

// A broker that stops answering after the handshake (a frozen relay, as a SIGSTOP): the publish
// in flight waits for its confirmation at most io_timeout, the others are not held behind it
// nor behind the logins that time out; each hears an error, and Fini ends at once.
TEST(PublisherTest, StalledBrokerHoldsNoPublishAndNoStop) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("stalled");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  ::test::TcpRelay relay(port);
  LogFile log;
  Publisher::Options o;
  o.io_timeout = 1s;
  o.close_bound = 200ms;
  Publisher p(o);
  ASSERT_TRUE(p.Init(Host(relay.port()), "guest", "guest", q, log.log()).ok());
  ASSERT_TRUE(p.Publish("before", 3).ok());
  relay.Freeze();

  auto& real = base::Clock::Real();
  const auto start = real.Now();
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        if (!p.Publish("result " + std::to_string(t), 3).ok()) ++failed;
      });
    }
  }
  const auto published = real.Now() - start;
  EXPECT_EQ(failed.load(), 8);  // none confirmed: each caller knows its result was not taken
  // Held one behind the other, eight publishes of four attempts with a login each would take
  // over 30 io_timeouts; without a lock over the waits they end within a few.
  EXPECT_LT(published, 8s);
  EXPECT_GE(log.Count("rabbitmq publish fail"), 1);

  const auto fini = real.Now();
  p.Fini();
  EXPECT_LT(real.Now() - fini, 3s);
  EXPECT_TRUE(p.Publish("after fini", 0).ok());  // publishing is off
  relay.Up();
  reader.Delete(q);
}

// An idle connection keeps answering heartbeats, so a publish after a quiet spell goes through
// on the first attempt.
TEST(PublisherTest, IdleConnectionStaysUsable) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("idle");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  Publisher::Options o;
  o.heartbeat_s = 1;
  o.keepalive = 200ms;
  LogFile log;
  Publisher p(o);
  ASSERT_TRUE(p.Init(Host(port), "guest", "guest", q, log.log()).ok());
  // The broker's heartbeats run on its real clock: idle past two of them, so a publisher that
  // does not keep the connection alive would be dropped.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(p.Publish("awake", 0).ok());
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 0);
  std::optional<testing::Message> m = reader.Next(q);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, "awake");
  p.Fini();
  reader.Delete(q);
}

// Publishers on several threads and the keep-alive task share one connection: every message
// arrives whole.
TEST(PublisherTest, ConcurrentPublishesAllArrive) {
  const int port = BrokerPort();
  ASSERT_NE(port, 0);
  const std::string q = Queue("concurrent");
  AmqpReader reader(port);
  ASSERT_TRUE(reader.ok());
  reader.Delete(q);
  Publisher::Options o;
  o.keepalive = 1ms;
  LogFile log;
  Publisher p(o);
  ASSERT_TRUE(p.Init(Host(port), "guest", "guest", q, log.log()).ok());
  std::set<std::string> sent;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) sent.insert("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&p, t] {
        for (int i = 0; i < 20; ++i) {
          EXPECT_TRUE(p.Publish("t" + std::to_string(t) + "-" + std::to_string(i), 0).ok());
        }
      });
    }
  }
  std::set<std::string> got;
  while (got.size() < sent.size()) {
    std::optional<testing::Message> m = reader.Next(q);
    if (!m) break;
    got.insert(m->body);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(log.Count("rabbitmq publish fail"), 0);
  p.Fini();
  reader.Delete(q);
}

}  // namespace
}  // namespace vemor::storage
