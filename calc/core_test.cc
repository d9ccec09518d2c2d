// The metering calls, the queue, the producers and the stop, over a scripted wire, an injected
// clock and an in-memory log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "calc/calc.h"
#include "calc/fake_link_test_util.h"
#include "test/support/temp_dir.h"

namespace calc {
namespace {

using nlohmann::json;
using testing::FakeLinks;
using testing::MemorySink;
using testing::Wire;

// A configuration file in dir; each call its own.
std::string TempToml(const test::TempDir& dir, const std::string& body) {
  static int n = 0;
  std::string path = dir.path() + "/calc_" + std::to_string(n++) + ".toml";
  std::ofstream(path) << body;
  return path;
}

std::string Toml(int qsize, int consume, const std::string& hosts, const std::string& topic,
                 bool enable = true) {
  return "[calc]\nqueue_size = " + std::to_string(qsize) +
         "\nconsume_number = " + std::to_string(consume) + "\nhosts = [" + hosts + "]\ntopic = \"" +
         topic + "\"\ntimeout = 3000\nenable = " + (enable ? "true" : "false") + "\n";
}

struct Harness {
  test::TempDir dir{"calc_core"};
  base::FakeClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<Client> client;

  Harness() {
    auto log =
        std::make_shared<logger::Logger>(logger::Level::kDebug, logger::LogFormat::kJSON,
                                         std::vector<std::shared_ptr<logger::Sink>>{sink}, &clock);
    client = std::make_unique<Client>(
        ClientOptions{.clock = &clock, .links = FakeLinks(wire), .centre = nullptr, .log = log});
  }
  ~Harness() { wire->Release(); }  // a send held at the gate would keep the client's stop
  base::Status Init(const std::string& toml) {
    return client->Init("", "", "", "", "", true, TempToml(dir, toml));
  }
  // The nth message sent (0 the first), once it is.
  json SentRecord(std::size_t n) {
    if (!base::Eventually([&] { return wire->Sent().size() > n; })) return json();
    return json::parse(wire->Sent()[n]);
  }
  std::vector<json> Logged(const std::string& msg) {
    std::vector<json> out;
    for (const auto& l : sink->Lines()) {
      json j = json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  // Runs Fini on its own thread, moving the clock a second at a time once Fini sleeps again;
  // gives the number of seconds Fini waited (its "wait for queue clean up" lines).
  int FiniTicks() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client->Fini();
      done = true;
    });
    int ticks = 0;
    while (true) {
      EXPECT_TRUE(base::Eventually([&] {
        return done.load() ||
               (static_cast<int>(Logged("wait for queue clean up").size()) == ticks &&
                clock.sleepers() >= 1 + repairing);
      }));
      if (done) break;
      clock.Advance(std::chrono::seconds(1));
      ++ticks;
    }
    t.join();
    return static_cast<int>(Logged("wait for queue clean up").size());
  }
  int repairing = 0;

  // Moves the clock on in 100 ms steps whenever a task sleeps on it (and none is about to wake),
  // until done() holds.
  template <typename Done>
  bool DriveUntil(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (clock.Settled(1)) {
        clock.Advance(std::chrono::milliseconds(100));
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }
};

TEST(CalcTest, OneCallIsOneRecordOnTheConfiguredTopic) {
  Harness h;
  h.clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(h.Init(Toml(10, 1, "\"H1:9\"", "T1")).ok());
  auto r = h.client->Calc("A", "C", "F", 3);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);
  ASSERT_TRUE(base::Eventually([&] { return h.wire->Sent().size() == 1; }));
  EXPECT_EQ(h.wire->Sent()[0],
            R"({"appid":"A","ver":"2.0","uid":"","subs":[{"sub":"C","funcs":[{"func":"F",)"
            R"("time":1700000000,"cnt":3}]}]})");
  std::lock_guard lk(h.wire->mu);
  EXPECT_EQ(h.wire->topics[0], "T1");
  EXPECT_EQ(h.wire->protocols[0], 1);  // PERSONALIZED
}

TEST(CalcTest, CallsBeforeInitOrDisabledDoNothing) {
  Harness before;
  auto r = before.client->Calc("A", "C", "F", 1);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);

  Harness off;
  ASSERT_TRUE(off.Init(Toml(10, 1, "\"H1:9\"", "T", false)).ok());
  r = off.client->Calc("A", "C", "F", 1);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);
  {
    std::lock_guard lk(off.wire->mu);
    EXPECT_EQ(off.wire->opens, 0);  // no producer was made
  }
  EXPECT_EQ(off.Logged("calc sdk has been disabled").size(), 1u);
}

TEST(CalcTest, ResultsAndQueuedRecordsOfEachCall) {
  struct Case {
    const char* name;
    std::function<CalcResult(Client&)> call;
    int code;
    std::string err;  // Error() text; empty: none
    std::string appid, sub, func;
    int64_t cnt;
  };
  const std::vector<Case> cases = {
      {"plain", [](Client& c) { return c.Calc("A", "C", "F", 3); }, 0, "", "A", "C", "F", 3},
      {"empty appid", [](Client& c) { return c.Calc("", "C", "F", 1); }, 20000,
       "invalid user parameters(Detail:appid can not be null)", "", "C", "F", 1},
      {"empty funcs", [](Client& c) { return c.Calc("A", "C", "", 1); }, 20000,
       "invalid user parameters(Detail:funcs can not be null)", "A", "C", "", 1},
      {"negative count", [](Client& c) { return c.Calc("A", "C", "F", -1); }, 20000,
       "invalid user parameters(Detail:count can not less than 0)", "A", "C", "F", -1},
      {"sub id", [](Client& c) { return c.CalcWithSubId("A", "7", "C", "F", 2); }, 0, "",
       "SUBID_A_7", "C", "F", 2},
      {"sub id keeps checks", [](Client& c) { return c.CalcWithSubId("", "7", "", "F", 2); }, 20000,
       "invalid user parameters(Detail:channel can not be null)", "SUBID__7", "", "F", 2},
      {"cloud 0", [](Client& c) { return c.CalcMultiTenancy("A", "0", "", "S9", "F", 1); }, 0, "",
       "A", "S9", "F", 1},
      {"no cloud", [](Client& c) { return c.CalcMultiTenancy("A", "", "", "S9", "F", 1); }, 0, "",
       "A", "S9", "F", 1},
      {"cloud 1", [](Client& c) { return c.CalcMultiTenancy("A", "1", "", "S9", "F", 1); }, 0, "",
       "A", "1@@S9", "F", 1},
      {"all three", [](Client& c) { return c.CalcMultiTenancy("A", "C1", "X", "S9", "F", 1); }, 0,
       "", "A", "C1@X@S9", "F", 1},
      {"all empty", [](Client& c) { return c.CalcMultiTenancy("A", "", "", "", "F", 1); }, 0, "",
       "A", "@@", "F", 1},
      {"cloud only", [](Client& c) { return c.CalcMultiTenancy("A", "C1", "", "", "F", 1); }, 20000,
       "invalid user parameters(Detail:channel can not be null)", "A", "", "F", 1},
      {"sub id tenancy",
       [](Client& c) { return c.CalWithSubIdMultiTenancy("A", "U7", "0", "", "S9", "F", 4); }, 0,
       "", "SUBID_A_U7", "S9", "F", 4},
  };
  Harness h;
  ASSERT_TRUE(h.Init(Toml(10, 1, "\"H1:9\"", "T")).ok());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    CalcResult r = c.call(*h.client);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err ? r.err->Error() : "", c.err);
    if (r.err) {
      EXPECT_EQ(r.err->GetCode(), c.code);
    }
    const json m = h.SentRecord(i);  // sent also when a check failed
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(m["appid"], c.appid);
    EXPECT_EQ(m["uid"], "");
    EXPECT_EQ(m["subs"][0]["sub"], c.sub);
    EXPECT_EQ(m["subs"][0]["funcs"][0]["func"], c.func);
    EXPECT_EQ(m["subs"][0]["funcs"][0]["cnt"], c.cnt);
  }
  EXPECT_EQ(h.wire->Sent().size(), cases.size());  // one record per call
  // After Fini: the stopped code, the record goes into the stopped queue.
  EXPECT_EQ(h.FiniTicks(), 1);
  auto r = h.client->Calc("A", "C", "F", 1);
  EXPECT_EQ(r.code, 20004);
  EXPECT_EQ(r.err->Error(), "sdk has finished");
}

TEST(CalcTest, ConcurrentCallersGetTheirOwnDetails) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(100000, 0, "\"H1:9\"", "T")).ok());
  std::atomic<int> wrong{0};
  auto run = [&](bool appid_bad) {
    for (int i = 0; i < 2000; ++i) {
      auto r = appid_bad ? h.client->Calc("", "C", "F", 1) : h.client->Calc("A", "C", "F", -1);
      const std::string want = appid_bad ? "appid can not be null" : "count can not less than 0";
      if (!r.err || r.err->GetDetail() != want) ++wrong;
    }
  };
  std::thread a(run, true), b(run, false);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CalcInvalidParams.GetDetail(), "");  // the template is untouched
}

TEST(CalcTest, FullQueueRefusesAtOnce) {
  Harness h;
  h.wire->Hold();
  ASSERT_TRUE(h.Init(Toml(2, 1, "\"H1:9\"", "T")).ok());
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  ASSERT_TRUE(h.wire->WaitForArrivals(1));  // the producer holds it: the queue is empty
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  auto r = h.client->Calc("A", "C", "F", 1);
  EXPECT_EQ(r.code, 20001);
  EXPECT_EQ(r.err->Error(), "message queue is fulled");
  // Every refusal is answered, but logged once, then once per 10 s with the count left out.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 20001);
  h.clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 20001);
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 20001);
  h.wire->Pass(1);  // one sent, the next taken from the queue
  ASSERT_TRUE(h.wire->WaitForArrivals(2));
  EXPECT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);  // taken again: the rest is counted
  const auto lines = h.Logged("calcCore set error");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("left out"));
  EXPECT_EQ(lines[1]["left out"], 20);
  EXPECT_EQ(lines[2]["left out"], 1);
}

TEST(CalcTest, ProducersPerHostInOrderEachWithItsConnection) {
  Harness h;
  h.wire->Hold();
  ASSERT_TRUE(h.Init(Toml(10, 2, "\"H1:1\", \"H2:2:extra\"", "T")).ok());
  // Four producers: four sends at once, each held on its own connection.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  EXPECT_TRUE(h.wire->WaitForArrivals(4));
  std::lock_guard lk(h.wire->mu);
  EXPECT_EQ(h.wire->hosts, (std::vector<std::string>{"H1:1", "H2:2", "H1:1", "H2:2"}));
  EXPECT_EQ(h.wire->open_timeouts,
            std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
}

TEST(CalcTest, BadStartSettings) {
  struct Case {
    const char* name;
    std::string toml;
    int fail_open;
    int code;
  };
  const std::vector<Case> cases = {
      {"host without port", Toml(10, 1, "\"H1:1\", \"H2\"", "T"), 0, 20008},
      {"no hosts", Toml(10, 1, "", "T"), 0, 20008},
      {"empty topic", Toml(10, 1, "\"H1:1\"", ""), 0, 20008},
      {"negative queue size", Toml(-1, 1, "\"H1:1\"", "T"), 0, 20008},
      {"service down", Toml(10, 1, "\"H1:1\"", "T"), 1, 20003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.wire->fail_open = c.fail_open;
    base::Status st = h.Init(c.toml);
    EXPECT_EQ(st.code(), c.code);
    if (c.code == 20008) {
      std::lock_guard lk(h.wire->mu);
      EXPECT_EQ(h.wire->opens, 0);  // entries are checked before any connection
    }
  }
}

TEST(CalcTest, FailedSendRetriesRepairsWithBackOffAndDeliversOnce) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(10, 1, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;  // all three tries of the first send
    h.wire->fail_open = 3;     // three failed reconnects
  }
  ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  // Every reconnect comes after the back-off, the first one too.
  const std::vector<int> pauses_ms = {100, 200, 400, 800};
  for (std::size_t i = 0; i < pauses_ms.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard lk(h.wire->mu);
      return h.wire->opens == 1 + static_cast<int>(i);
    }));
    h.clock.WaitForSleepers(1);
    h.clock.Advance(std::chrono::milliseconds(pauses_ms[i] - 1));
    {
      std::lock_guard lk(h.wire->mu);
      EXPECT_EQ(h.wire->opens, 1 + static_cast<int>(i));  // still waiting
    }
    h.clock.Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(base::Eventually([&] { return h.wire->Sent().size() == 1; }));
  {
    std::lock_guard lk(h.wire->mu);
    EXPECT_EQ(h.wire->produce_calls, 4);
    EXPECT_EQ(h.wire->opens, 5);  // one connection: first open plus four reconnects
  }
  std::vector<int64_t> tries;
  for (const auto& e : h.Logged("retry when producing message to rmq")) {
    tries.push_back(e["retry count"]);
  }
  EXPECT_EQ(tries, (std::vector<int64_t>{0}));  // the other two within the same 10 s are counted
  EXPECT_EQ(h.Logged("send message to rmq error").size(), 1u);
  EXPECT_EQ(h.Logged("reconnect success").size(), 1u);
  EXPECT_EQ(h.FiniTicks(), 1);
  EXPECT_EQ(h.wire->Sent().size(), 1u);
}

// A service that fails every try for a while: the warning of a failed try is written once per
// 10 s, the next one with the count of those left out, so every failed try is told.
TEST(CalcTest, RetryWarningsOfAnOutageAreCounted) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(10, 1, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 300;  // a hundred failed sends of three tries; reconnects work
  }
  const auto t0 = h.clock.Now();
  ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  ASSERT_TRUE(h.DriveUntil([&] { return h.wire->Sent().size() == 1; }));
  auto lines = h.Logged("retry when producing message to rmq");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("left out"));
  EXPECT_LE(static_cast<int64_t>(lines.size()),
            1 + (h.clock.Now() - t0) / std::chrono::seconds(10));

  h.clock.Advance(std::chrono::seconds(10));
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;
  }
  ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  ASSERT_TRUE(h.DriveUntil([&] { return h.wire->Sent().size() == 2; }));
  lines = h.Logged("retry when producing message to rmq");
  int64_t told = 0;
  for (const auto& l : lines) told += 1 + l.value("left out", int64_t{0});
  EXPECT_EQ(told, 303 - 2);  // the last send's two further tries are still being counted
  EXPECT_EQ(lines.back()["retry count"], 0);
}

int64_t PauseMs(int n) { return n >= 6 ? 5000 : std::min<int64_t>(100 << n, 5000); }

TEST(CalcTest, BackOffStopsGrowingAtFiveSeconds) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(10, 1, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;
    h.wire->fail_open = 1000;
  }
  ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  auto t0 = h.clock.Now();
  for (int n = 0; n < 12; ++n) {
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard lk(h.wire->mu);
      return h.wire->opens == 1 + n;
    }));
    h.clock.WaitForSleepers(1);
    h.clock.Advance(std::chrono::milliseconds(PauseMs(n)));
  }
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(h.wire->mu);
    return h.wire->opens == 13;
  }));
  // 100, 200 .. 3200 ms, then 5000 ms each.
  int64_t total = 0;
  for (int n = 0; n < 12; ++n) total += PauseMs(n);
  EXPECT_EQ(total, 6300 + 6 * 5000);
  EXPECT_EQ(h.clock.Now() - t0, std::chrono::milliseconds(total));
}

// A service that takes every connection and rejects every produce at once, a record a second for
// a minute: a few connects and lines, not a loop; once it accepts again, every record arrives
// once, and the next failure waits only the first pause again.
TEST(CalcTest, RejectingServiceIsWaitedForAndEveryRecordArrivesOnce) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(100, 1, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 1 << 30;
  }
  for (int step = 0; step < 600; ++step) {  // 100 ms steps
    if (step % 10 == 0) {
      ASSERT_EQ(h.client->Calc("r" + std::to_string(step / 10), "C", "F", 1).code, 0);
    }
    // The producer waits out its pause (the queue is never empty).
    ASSERT_TRUE(base::Eventually([&] { return h.clock.Settled(1); }));
    h.clock.Advance(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lk(h.wire->mu);
    EXPECT_GE(h.wire->opens - 1, 10);
    EXPECT_LE(h.wire->opens - 1, 20);
    h.wire->fail_produce = 0;
  }
  for (const char* kind :
       {"send message to rmq error", "reconnect success", "retry when producing message to rmq"}) {
    SCOPED_TRACE(kind);
    EXPECT_GE(h.Logged(kind).size(), 1u);
    EXPECT_LE(h.Logged(kind).size(), 6u);
  }
  ASSERT_TRUE(h.DriveUntil([&] { return h.wire->Sent().size() >= 60; }));
  std::multiset<std::string> got;
  for (const auto& m : h.wire->Sent()) got.insert(json::parse(m)["appid"].get<std::string>());
  std::multiset<std::string> want;
  for (int i = 0; i < 60; ++i) want.insert("r" + std::to_string(i));
  EXPECT_EQ(got, want);

  // An accepted produce resets the back-off.
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;
  }
  const int opens = [&] {
    std::lock_guard lk(h.wire->mu);
    return h.wire->opens;
  }();
  ASSERT_EQ(h.client->Calc("again", "C", "F", 1).code, 0);
  h.clock.WaitForSleepers(1);
  h.clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(base::Eventually([&] { return h.wire->Sent().size() == 61; }));
  std::lock_guard lk(h.wire->mu);
  EXPECT_EQ(h.wire->opens, opens + 1);
}

TEST(CalcTest, RequeueIntoFullQueueNeverWaitsAndSendsTheKeptMessageFirst) {
  Harness h;
  std::atomic<bool> filled{false};
  h.wire->on_produce = [&] {  // while the first send fails, the queue fills up
    if (!filled.exchange(true)) {
      EXPECT_EQ(h.client->Calc("second", "C", "F", 1).code, 0);
    }
  };
  ASSERT_TRUE(h.Init(Toml(1, 1, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;
    h.wire->fail_open = 1;
  }
  ASSERT_EQ(h.client->Calc("first", "C", "F", 1).code, 0);
  h.clock.WaitForSleepers(1);  // repairing, not stuck on the full queue
  EXPECT_EQ(h.client->Calc("third", "C", "F", 1).code, 20001);  // the requeue did not fit
  h.clock.Advance(std::chrono::milliseconds(100));              // the failed reconnect
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lk(h.wire->mu);
    return h.wire->opens == 2;
  }));
  h.clock.WaitForSleepers(1);
  h.clock.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(base::Eventually([&] { return h.wire->Sent().size() == 2; }));
  EXPECT_EQ(json::parse(h.wire->Sent()[0])["appid"], "first");
  EXPECT_EQ(json::parse(h.wire->Sent()[1])["appid"], "second");
}

TEST(CalcTest, OtherProducersGoOnWhileOneRepairs) {
  Harness h;
  ASSERT_TRUE(h.Init(Toml(10, 2, "\"H1:1\"", "T")).ok());
  {
    std::lock_guard lk(h.wire->mu);
    h.wire->fail_produce = 3;
    h.wire->fail_open = 1000;
  }
  ASSERT_EQ(h.client->Calc("A", "C", "F", 1).code, 0);
  ASSERT_TRUE(base::Eventually([&] { return h.clock.sleepers() == 1; }));
  // The requeued message and a new one both go out through the healthy producer.
  ASSERT_EQ(h.client->Calc("B", "C", "F", 1).code, 0);
  ASSERT_TRUE(base::Eventually([&] { return h.wire->Sent().size() == 2; }));
  h.repairing = 1;
  EXPECT_EQ(h.FiniTicks(), 1);
}

TEST(CalcTest, FiniWaitsForTheQueueAtMostTenSeconds) {
  Harness empty;
  ASSERT_TRUE(empty.Init(Toml(10, 1, "\"H1:1\"", "T")).ok());
  EXPECT_EQ(empty.FiniTicks(), 1);
  EXPECT_EQ(empty.Logged("queue have been cleaned when sdk finish").size(), 1u);
  // A woken, stopped producer never sends: what is queued after the stop stays.
  EXPECT_EQ(empty.client->Calc("late", "C", "F", 1).code, 20004);
  EXPECT_TRUE(empty.wire->Sent().empty());

  Harness stuck;  // no producer: the queue never drains
  ASSERT_TRUE(stuck.Init(Toml(10, 0, "\"H1:1\"", "T")).ok());
  ASSERT_EQ(stuck.client->Calc("A", "C", "F", 1).code, 0);
  EXPECT_EQ(stuck.FiniTicks(), 10);
  EXPECT_EQ(stuck.Logged("wait for timeout when sdk finish").size(), 1u);
  const auto dropped = stuck.Logged("calc sdk finish dropped records");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["dropped"], 1);
  EXPECT_TRUE(empty.Logged("calc sdk finish dropped records").empty());
}

}  // namespace
}  // namespace calc
