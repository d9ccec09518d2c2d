// "calc.toml" decoding, the centre loader and the change handler, with an in-memory centre.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/eventually.h"
#include "calc/calc.h"
#include "calc/fake_link_test_util.h"

namespace calc {
namespace {

using testing::FakeLinks;
using testing::MemorySink;
using testing::Wire;

TEST(CalcTomlTest, DecodesKeysWithoutRegardToCase) {
  CalcTomlConfig r;
  ASSERT_TRUE(DecodeCalcToml(R"(
[CALC]
Queue_Size = 5
consume_NUMBER = 2
hosts = ["a:1", "b:2"]
TOPIC = "upper"
topic = "exact"
timeout = 3000
Enable = true
unknown = "ignored"
[Log]
LEVEL = "debug"
format = "json"
path = "/tmp/x.log"
console_print = true
)",
                             r)
                  .ok());
  EXPECT_EQ(r.Calc.QueueSize, 5);
  EXPECT_EQ(r.Calc.ConsumeNumber, 2);
  EXPECT_EQ(r.Calc.Hosts, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(r.Calc.Topic, "exact");
  EXPECT_EQ(r.Calc.Timeout, 3000);
  EXPECT_TRUE(r.Calc.Enable);
  EXPECT_EQ(r.Log.Level, "debug");
  EXPECT_EQ(r.Log.LogFormat, "json");
  EXPECT_EQ(r.Log.LogPath, "/tmp/x.log");
  EXPECT_TRUE(r.Log.ConsolePrint);

  // Absent keys keep their last value.
  ASSERT_TRUE(DecodeCalcToml("[calc]\nenable = false\n", r).ok());
  EXPECT_FALSE(r.Calc.Enable);
  EXPECT_EQ(r.Calc.QueueSize, 5);
  EXPECT_EQ(r.Calc.Topic, "exact");
  EXPECT_EQ(r.Log.Level, "debug");
}

TEST(CalcTomlTest, ErrorsLeaveTheRecordAlone) {
  // A good key comes first in each text: a failed decode must not keep it either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[calc]\nqueue_size = \"5\"\n", "calc.queue_size"},
      {"[calc]\nqueue_size = 4\nhosts = [1]\n", "calc.hosts"},
      {"[calc]\nqueue_size = 4\nhosts = \"a:1\"\n", "calc.hosts"},
      {"[calc]\nqueue_size = 4\nenable = 1\n", "calc.enable"},
      {"[calc]\nqueue_size = 4\n[log]\nconsole_print = \"yes\"\n", "log.console_print"},
      {"calc = 3\n", "calc"},
      {"[calc]\nqueue_size = 4\n[calc\n", "line 3"},
  };
  for (const auto& [text, names] : cases) {
    SCOPED_TRACE(text);
    CalcTomlConfig r;
    r.Calc.QueueSize = 9;
    base::Status st = DecodeCalcToml(text, r);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.text().find(names), std::string::npos) << st.text();
    EXPECT_EQ(r.Calc.QueueSize, 9);
  }
}

// The centre: one subscription result, the handler kept for pushes.
class FakeCentre final : public CentreSource {
 public:
  base::Result<std::optional<std::string>> Subscribe(
      const CentreIdentity& id, std::shared_ptr<pelkin::common::ConfigChangedHandler> h) override {
    ++calls;
    last = id;
    handler = h;
    if (on_subscribe) on_subscribe();
    if (!error.ok()) return error;
    return file;
  }
  bool Push(const std::string& text) {
    return handler->OnConfigFileChanged({kConfigName, text, {}});
  }
  int calls = 0;
  CentreIdentity last;
  base::Status error;
  std::optional<std::string> file;
  std::function<void()> on_subscribe;
  std::shared_ptr<pelkin::common::ConfigChangedHandler> handler;
};

struct Centred {
  base::FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<FakeCentre> centre = std::make_shared<FakeCentre>();
  std::unique_ptr<Client> client;
  Centred() {
    auto log =
        std::make_shared<logger::Logger>(logger::Level::kDebug, logger::LogFormat::kJSON,
                                         std::vector<std::shared_ptr<logger::Sink>>{sink}, &clock);
    client = std::make_unique<Client>(
        ClientOptions{.clock = &clock, .links = FakeLinks(wire), .centre = centre, .log = log});
  }
  ~Centred() { wire->Release(); }  // a send held at the gate would keep the client's stop
  base::Status Init() {
    return client->Init("http://c", "p", "g", "calc-client", "2.3.0", false, "");
  }
  // f on its own thread, moving the clock on while it waits (the core's stop ticks each second).
  template <typename F>
  auto Ticking(F f) {
    std::atomic<bool> done{false};
    decltype(f()) out{};
    std::thread t([&] {
      out = f();
      done = true;
    });
    while (!done) {
      base::Eventually([&] { return done.load() || clock.sleepers() > 0; });
      if (!done) clock.Advance(std::chrono::seconds(1));
    }
    t.join();
    return out;
  }
  // With the wire held and `producers` producers running: the records the queue takes beyond
  // the ones the producers hold (at most 100).
  int QueueRoom(int producers) {
    int before;
    {
      std::lock_guard lk(wire->mu);
      before = wire->arrivals;
    }
    for (int i = 0; i < producers; ++i) {
      if (client->Calc("A", "C", "F", 1).code != 0) return -1;
    }
    if (!wire->WaitForArrivals(before + producers)) return -1;
    int room = 0;
    while (room < 100 && client->Calc("A", "C", "F", 1).code == 0) ++room;
    return room;
  }
};

const char kOn[] =
    "[calc]\nqueue_size = 3\nconsume_number = 2\nhosts = [\"H1:1\"]\ntopic = \"T\"\n"
    "timeout = 3000\nenable = true\n";
const char kOff[] =
    "[calc]\nqueue_size = 3\nconsume_number = 2\nhosts = [\"H1:1\"]\ntopic = \"T\"\n"
    "timeout = 3000\nenable = false\n";

TEST(CalcCentreTest, MissingFileAndSubscriptionErrors) {
  Centred c;
  EXPECT_EQ(c.Init().text(), "pelkin init failed(Detail:have no such config file : calc.toml)");
  EXPECT_EQ(c.Init().code(), 0);  // subscribed already: not asked again
  EXPECT_EQ(c.centre->calls, 1);
  EXPECT_EQ(c.centre->last.service, "calc-client");
  EXPECT_EQ(c.centre->last.version, "2.3.0");

  Centred failing;
  failing.centre->error = base::Status("config file not found", 10101);
  EXPECT_EQ(failing.Init().code(), 10101);
  EXPECT_EQ(failing.Init().code(), 10101);  // not subscribed: tried again
  EXPECT_EQ(failing.centre->calls, 2);
}

TEST(CalcCentreTest, PushesSwitchMeteringOnAndOff) {
  Centred c;
  c.centre->file = kOn;
  c.wire->Hold();
  ASSERT_TRUE(c.Init().ok());

  // "enable" unchanged: accepted, nothing else applied.
  EXPECT_TRUE(c.centre->Push(
      "[calc]\nqueue_size = 50\nhosts = [\"H9:9\"]\ntopic = \"N\"\nenable = true\n"));
  EXPECT_EQ(c.QueueRoom(2), 3);
  {
    std::lock_guard lk(c.wire->mu);
    EXPECT_EQ(c.wire->opens, 2);
  }
  c.wire->Release();
  ASSERT_TRUE(base::Eventually([&] { return c.wire->Sent().size() == 5; }));
  EXPECT_FALSE(c.centre->Push("[calc\n"));  // undecodable
  EXPECT_FALSE(c.centre->handler->OnConfigFilesAdded({}));
  EXPECT_FALSE(c.centre->handler->OnConfigFilesRemoved({}));

  // true to false: the core stops and calls do nothing.
  EXPECT_TRUE(c.Ticking([&] { return c.centre->Push(kOff); }));
  {
    std::lock_guard lk(c.wire->mu);
    EXPECT_EQ(c.wire->closes, 2);  // both producers' connections
  }
  auto r = c.client->Calc("A", "C", "F", 1);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);

  // false to true: producers for the pushed hosts, with the old size, count and topic.
  c.wire->Hold();
  EXPECT_TRUE(c.centre->Push(
      "[calc]\nqueue_size = 50\nconsume_number = 1\nhosts = [\"H9:9\"]\ntopic = \"N\"\n"
      "enable = true\n"));
  EXPECT_EQ(c.QueueRoom(2), 3);
  c.wire->Release();
  ASSERT_TRUE(base::Eventually([&] { return c.wire->Sent().size() == 10; }));
  std::lock_guard lk(c.wire->mu);
  EXPECT_EQ(c.wire->hosts, (std::vector<std::string>{"H1:1", "H1:1", "H9:9", "H9:9"}));
  EXPECT_EQ(c.wire->topics, std::vector<std::string>(10, "T"));
}

TEST(CalcCentreTest, PushThatCannotStartTheCoreLeavesMeteringOff) {
  Centred c;
  c.centre->file = kOff;
  ASSERT_TRUE(c.Init().ok());
  EXPECT_FALSE(c.centre->Push("[calc]\nhosts = [\"nocolon\"]\nenable = true\n"));
  EXPECT_EQ(c.client->Calc("A", "C", "F", 1).code, 0);
  EXPECT_EQ(c.Ticking([&] { return c.client->Fini(); }), 0);  // nothing was queued
}

TEST(CalcCentreTest, PushDuringInitWaitsForIt) {
  Centred c;
  c.centre->file = kOn;
  std::thread pusher;
  std::atomic<bool> pushed{false};
  c.centre->on_subscribe = [&] {
    pusher = std::thread([&] { pushed = c.Ticking([&] { return c.centre->Push(kOff); }); });
  };
  ASSERT_TRUE(c.Init().ok());
  pusher.join();
  EXPECT_TRUE(pushed);
  // The push ran after Init had started the core, so it is what stays in force.
  {
    std::lock_guard lk(c.wire->mu);
    EXPECT_EQ(c.wire->opens, 2);
    EXPECT_EQ(c.wire->closes, 2);
  }
  EXPECT_EQ(c.client->Calc("A", "C", "F", 1).code, 0);
}

TEST(CalcCentreTest, OwnHostNameThatDoesNotResolve) {
  auto bad = ResolveOwnAddress("no-such-host.invalid");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), 20005);
  EXPECT_NE(bad.status().text().find("no-such-host.invalid"), std::string::npos);
  EXPECT_TRUE(ResolveOwnAddress("localhost").ok());
}

}  // namespace
}  // namespace calc
