#include "korrin/mulvo/mulvo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"

namespace korrin::mulvo {
namespace {

using namespace std::chrono_literals;
using flume_agent::Reply;
namespace fs = std::filesystem;

// Thread-safe capture of the library's log lines ("D " / "I " + text).
class CaptureLog : public LogInterface {
 public:
  void Debugf(const std::string& t) override { Add("D " + t); }
  void Infof(const std::string& t) override { Add("I " + t); }
  std::size_t Count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t CountPrefix(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool WaitCount(const std::string& line, std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n;
    });
  }

 private:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test runs in a fresh directory (dump and spill paths are relative) with fast timings.
class MulvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(agent_.Start().ok());
  }
  void TearDown() override { agent_.Stop(); }
  Settings Fast() {
    Settings s;
    s.Logger = log_;
    s.LingerSec = 1;
    s.linger_unit = 30ms;
    s.socket_timeout = 5s;  // a loaded machine must not turn a taken batch into a resend
    s.backoff_first = 5ms;  // an agent that comes back is found at once
    s.backoff_most = 20ms;
    return s;
  }
  static MetricData Rec(int i) {
    MetricData m = NewMetricWithNamePort("", "label", "10.0.0.1", "svcA", "5090", "nerrit");
    m.WithValue(1).Tag(KV{"i", i});
    return m;
  }
  // The "i" tags of the events, in arrival order.
  static std::vector<int> Ids(const std::vector<flume_agent::Event>& events) {
    std::vector<int> ids;
    for (const auto& e : events) {
      auto at = e.body.find("i=");
      ids.push_back(std::stoi(e.body.substr(at + 2)));
    }
    return ids;
  }
  static std::vector<int> Range(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
  }
  static std::vector<flume_agent::Event> OkEvents(const std::vector<flume_agent::Call>& calls) {
    std::vector<flume_agent::Event> out;
    for (const auto& c : calls) {
      if (c.reply == Reply::kOk) out.insert(out.end(), c.events.begin(), c.events.end());
    }
    return out;
  }

  // Advances a fake clock once the senders (tasks of them) sleep on it until a time still ahead:
  // none of them is about to wake for an earlier time.
  static void Advance(base::FakeClock& clock, base::Clock::duration d, int tasks = 1) {
    ASSERT_TRUE(base::Eventually([&] { return clock.Settled(tasks); }))
        << clock.sleepers() << " of " << tasks << " senders asleep";
    clock.Advance(d);
  }

  ::test::InTempDir tmp_{"mulvo_test"};  // the working folder while the case runs
  fs::path dir_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  flume_agent::FlumeAgent agent_;
};

TEST_F(MulvoTest, EachRecordIsOneEventWithItsHeadersAndBody) {
  Settings s = Fast();
  s.BatchSize = 3;
  s.LingerSec = 1000;  // only the batch size sends
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  const int64_t before = CurrentTimeMillis();
  std::vector<MetricData> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(Rec(i));
    ASSERT_TRUE(lib.Flush(sent.back()).ok());
  }
  ASSERT_TRUE(agent_.WaitForEvents(3));
  const int64_t after = CurrentTimeMillis();
  auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "appendBatch");
  ASSERT_EQ(calls[0].events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& e = calls[0].events[i];
    const MetricData& m = sent[i];
    EXPECT_EQ(e.body, m.ToString());
    EXPECT_EQ(e.headers.size(), 6u);
    EXPECT_EQ(e.headers.at("timestamp"), std::to_string(m.timestamp()));
    EXPECT_EQ(e.headers.at("k.t"), "nerrit");
    EXPECT_EQ(e.headers.at("r.k"), Md5(PK(m.endpoint(), m.metric(), m.tagsMap())));
    EXPECT_EQ(e.headers.at("s.v"), "1");
    EXPECT_EQ(e.headers.at("s.n"), "nerrit");
    const int64_t flush_ts = std::stoll(e.headers.at("flush.ts"));
    EXPECT_GE(flush_ts, before);
    EXPECT_LE(flush_ts, after);
  }
}

TEST_F(MulvoTest, TopicSettingChangesOnlyTheTopicHeader) {
  Settings s = Fast();
  s.Topic = "other";
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  ASSERT_TRUE(lib.Flush(Rec(0)).ok());
  ASSERT_TRUE(agent_.WaitForEvents(1));
  auto e = agent_.Events()[0];
  EXPECT_EQ(e.headers.at("k.t"), "other");
  EXPECT_EQ(e.headers.at("s.n"), "nerrit");
}

TEST_F(MulvoTest, RecordsQueuedWhileTheAgentIsDownLeaveInBatchesOfAtMostBatchSize) {
  agent_.Refuse(true);
  Settings s = Fast();
  s.BuffSize = 1000;
  s.linger_unit = 300ms;  // no wake-up between two flushes: one line per record taken
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(lib.Flush(Rec(i)).ok());
  // Every record taken while the agent is down finds the sender without a connection.
  ASSERT_TRUE(log_->WaitCount("D Thrift Server can not connect, retry later", 250));
  EXPECT_TRUE(agent_.Calls().empty());
  agent_.Refuse(false);
  ASSERT_TRUE(agent_.WaitForEvents(250));
  auto calls = agent_.Calls();
  std::vector<std::size_t> sizes;
  for (const auto& c : calls) sizes.push_back(c.events.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(Ids(agent_.Events()), Range(250));
}

// A sender with work and no agent: connection attempts follow the back-off (100 ms doubling to
// 5 s on the settings' clock), not the records; a connection that works resets it. Each refused
// attempt logs its failure; the one that works is a connection at the agent.
TEST_F(MulvoTest, ConnectionAttemptsToADownAgentBackOff) {
  agent_.Refuse(true);
  base::FakeClock clock;
  Settings s = Fast();
  s.clock = &clock;
  s.backoff_first = 100ms;
  s.backoff_most = 5s;
  s.BuffSize = 5000;
  s.BatchSize = 1000;
  s.LingerSec = 1000;  // records, not wake-ups, drive the sender
  s.linger_unit = 1s;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  // A record taken logs its attempt's failure (when it makes one) before "can not connect".
  auto refused = [&] { return static_cast<int64_t>(log_->CountPrefix("D socket open() error")); };
  std::size_t records = 0;
  auto flush = [&] {
    ASSERT_TRUE(lib.Flush(Rec(static_cast<int>(records))).ok());
    ++records;
    ASSERT_TRUE(log_->WaitCount("D Thrift Server can not connect, retry later", records));
  };
  for (int i = 0; i < 200; ++i) flush();
  EXPECT_EQ(refused(), 1);
  struct Step {
    std::chrono::milliseconds advance;
    int64_t attempts;  // after a record that follows the advance
  } steps[] = {{99ms, 1}, {1ms, 2}, {199ms, 2}, {1ms, 3}, {400ms, 4}, {799ms, 4}, {1ms, 5}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.advance.count());
    Advance(clock, st.advance);
    flush();
    EXPECT_EQ(refused(), st.attempts);
  }
  // One minute of a record every 100 ms: the waits reach 5 s and stay there.
  const int64_t before = refused();
  for (int i = 0; i < 600; ++i) {
    Advance(clock, 100ms);
    flush();
  }
  const int64_t minute = refused() - before;
  EXPECT_GE(minute, 10);
  EXPECT_LE(minute, 15);
  // The agent back: the next attempt connects and every record held is delivered.
  agent_.Refuse(false);
  const int64_t at_return = refused();
  Advance(clock, 5s);
  ASSERT_TRUE(lib.Flush(Rec(static_cast<int>(records++))).ok());
  ASSERT_TRUE(base::Eventually([&] { return agent_.connections() == 1; }));
  lib.Fini();
  EXPECT_EQ(refused(), at_return);
  EXPECT_EQ(agent_.connections(), 1u);
  EXPECT_EQ(Ids(agent_.Events()), Range(static_cast<int>(records)));
}

TEST_F(MulvoTest, BadAnswersKeepTheRecordsQueuedUntilTheAgentTakesThem) {
  struct Case {
    Reply bad;
    bool reconnects;  // a transport or protocol failure: one new connection per failure
  } cases[] = {{Reply::kFailed, false},       {Reply::kError, false},  {Reply::kUnknown, false},
               {Reply::kCloseMidReply, true}, {Reply::kGarbage, true}, {Reply::kStall, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(flume_agent::ReplyName(c.bad));
    flume_agent::FlumeAgent agent;
    ASSERT_TRUE(agent.Start().ok());
    agent.Script({c.bad, c.bad, c.bad});
    {
      Settings s = Fast();
      if (c.bad == Reply::kStall) s.socket_timeout = 300ms;
      Library lib(s);
      ASSERT_TRUE(lib.Init("127.0.0.1", agent.port_text(), 1).ok());
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib.Flush(Rec(i)).ok());
      ASSERT_TRUE(agent.WaitForCalls(4));
      ASSERT_TRUE(base::Eventually([&] { return OkEvents(agent.Calls()).size() >= 5; }));
    }
    auto calls = agent.Calls();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].reply, c.bad);
    EXPECT_EQ(Ids(OkEvents(calls)), Range(5));  // each once, in order
    EXPECT_EQ(agent.connections(), c.reconnects ? 4u : 1u);
  }
}

// An agent that answers the probe OK and refuses every batch with records, then one that closes
// the connection on every call, at 50 records a second for 60 s each (a second is 1 ms of the
// fake clock): a refused batch marks the sender down, and from then on it sends one empty batch
// per tick (and the batch again after an OK answer), never a call per record, and connects once
// per tick at most. Once the agent heals, every record of the phase arrives, once and in order
// (a phase holds fewer records than held_limit).
TEST_F(MulvoTest, ARefusingOrClosingAgentGetsAProbePerTickAndTheRecordsOnceItHeals) {
  base::FakeClock clock;
  Settings s = Fast();
  s.clock = &clock;
  s.linger_unit = 1ms;
  s.LingerSec = 5;
  s.backoff_first = 1ms;
  s.backoff_most = 5ms;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  struct Phase {
    const char* name;
    void (*set)(flume_agent::FlumeAgent&);
  } phases[] = {
      {"refuses",
       [](flume_agent::FlumeAgent& a) {
         a.AnswerEmptyCalls(Reply::kOk);
         a.SetDefault(Reply::kError);
       }},
      {"closes",
       [](flume_agent::FlumeAgent& a) {
         a.AnswerEmptyCalls(Reply::kCloseMidReply);
         a.SetDefault(Reply::kCloseMidReply);
       }},
  };
  int records = 0;
  for (const auto& p : phases) {
    SCOPED_TRACE(p.name);
    p.set(agent_);
    const std::size_t calls = agent_.Calls().size(), conns = agent_.connections();
    for (int step = 0; step < 120; ++step) {  // 60 s in steps of 0.5 s, 25 records each
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(lib.Flush(Rec(records++)).ok());
      ASSERT_NO_FATAL_FAILURE(Advance(clock, 500us));
    }
    ASSERT_NO_FATAL_FAILURE(Advance(clock, 0ms));
    // 12 ticks of 5 s: at most a probe and the batch after it per tick, and the first batch.
    EXPECT_LE(agent_.Calls().size() - calls, 1u + 2 * 12);
    EXPECT_LE(agent_.connections() - conns, 1u + 12);
    agent_.AnswerEmptyCalls(Reply::kOk);
    agent_.SetDefault(Reply::kOk);
    for (int i = 0; i < 100 && OkEvents(agent_.Calls()).size() < static_cast<std::size_t>(records);
         ++i) {
      ASSERT_NO_FATAL_FAILURE(Advance(clock, 1ms));
    }
    EXPECT_EQ(Ids(OkEvents(agent_.Calls())), Range(records));
  }
  EXPECT_GE(log_->CountPrefix("I flume agent does not take metrics, "), 2u);
}

TEST_F(MulvoTest, AFullSharedQueueSpillsAndEachSenderKeepsAtMostBuffSize) {
  agent_.Refuse(true);
  Settings s = Fast();
  s.BuffSize = 2;
  s.LingerSec = 1000;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  ASSERT_TRUE(lib.Flush(Rec(0)).ok());
  ASSERT_TRUE(lib.Flush(Rec(1)).ok());
  ASSERT_TRUE(log_->WaitCount("D Thrift Server can not connect, retry later", 2));
  // The sender holds two: it takes no more, so two fill the shared queue and the next spills.
  ASSERT_TRUE(lib.Flush(Rec(2)).ok());
  ASSERT_TRUE(lib.Flush(Rec(3)).ok());
  MetricData extra = Rec(4);
  base::Status st = lib.Flush(extra);
  EXPECT_EQ(st.text(), "Save one log to buffer timeout");
  const fs::path spill =
      fs::path("log/metric_spill") / ("10.0.0.1_label_" + std::to_string(extra.timestamp()));
  EXPECT_EQ(ReadFile(spill), extra.ToString() + "\n");
  EXPECT_EQ(log_->Count("D Save one log to buffer timeout"), 1u);
}

// An agent that takes nothing holds at most held_limit records in memory, however large the
// queues are: the next ones are spilled as if the queue were full. Once the agent takes the held
// ones, their room is free again.
TEST_F(MulvoTest, RecordsInMemoryStopAtTheHeldLimitAndItsRoomComesBack) {
  agent_.Refuse(true);
  Settings s = Fast();
  s.held_limit = 3;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 2).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lib.Flush(Rec(i)).ok()) << i;
  MetricData extra = Rec(3);
  EXPECT_EQ(lib.Flush(extra).text(), "Save one log to buffer timeout");
  const fs::path spill =
      fs::path("log/metric_spill") / ("10.0.0.1_label_" + std::to_string(extra.timestamp()));
  EXPECT_EQ(ReadFile(spill), extra.ToString() + "\n");

  agent_.Refuse(false);
  ASSERT_TRUE(base::Eventually([&] { return OkEvents(agent_.Calls()).size() == 3; }));
  std::vector<int> ids = Ids(OkEvents(agent_.Calls()));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Range(3));
  // The delivered records' room is back (a sender may still hold its last reference a moment).
  EXPECT_TRUE(base::Eventually([&] { return lib.Flush(Rec(4)).ok(); }));
}

TEST_F(MulvoTest, FlushBeforeInitSpillsAndStopsSpillingAtTheLimit) {
  MetricData one = Rec(1);
  const std::size_t line = one.ToString().size() + 1;
  Settings s = Fast();
  s.spill_limit_bytes = static_cast<int64_t>(2 * line);
  Library lib(s);
  for (int i = 0; i < 10002; ++i) {
    EXPECT_EQ(lib.Flush(one).text(), "Save one log to buffer timeout");
  }
  std::string all;
  for (const auto& f : fs::directory_iterator("log/metric_spill")) all += ReadFile(f.path());
  EXPECT_EQ(all, one.ToString() + "\n" + one.ToString() + "\n");
  EXPECT_EQ(log_->Count("I spill limit of " + std::to_string(2 * line) +
                        " bytes reached, 10000 metric records dropped"),
            1u);
}

TEST_F(MulvoTest, DeliveryOffOnlyDumpsAndSendersSendEmptyBatches) {
  Settings s = Fast();
  s.DeliverEnable = false;
  s.DumpEnable = true;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  EXPECT_TRUE(fs::is_directory("metric"));
  MetricData m = Rec(7);
  ASSERT_TRUE(lib.Flush(m).ok());
  EXPECT_EQ(ReadFile(fs::path("metric") / ("10.0.0.1_label_" + std::to_string(m.timestamp()))),
            m.ToString() + "\n");
  ASSERT_TRUE(agent_.WaitForCalls(2));
  for (const auto& c : agent_.Calls()) EXPECT_TRUE(c.events.empty());
  EXPECT_FALSE(fs::exists("log/metric_spill"));
}

TEST_F(MulvoTest, InitRunsOnceAndStartsTheSenderCountItIsGiven) {
  struct Case {
    int num;
    std::size_t senders;
  } cases[] = {{0, 4}, {11, 4}, {-1, 4}, {10, 10}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    auto log = std::make_shared<CaptureLog>();
    Settings s = Fast();
    s.Logger = log;
    Library lib(s);
    ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), c.num).ok());
    EXPECT_EQ(lib.Init("127.0.0.1", agent_.port_text(), c.num).text(), "already init, ignore this");
    ASSERT_TRUE(log->WaitCount("I Start append routine", c.senders));
    lib.Fini();
    EXPECT_EQ(log->Count("I Start append routine"), c.senders);
    EXPECT_EQ(log->Count("I Fini"), c.senders);
  }
}

TEST_F(MulvoTest, EmptyAddressUsesTheDefaultAgentForEverySender) {
  Library lib(Fast());
  ASSERT_TRUE(lib.Init("", agent_.port_text(), 3).ok());
  EXPECT_EQ(log_->Count("I No flume agent address provided, will use default"), 3u);
}

TEST_F(MulvoTest, InitRefusesSettingsBelowOneAndAnUncreatableDumpDir) {
  struct Case {
    const char* name;
    void (*set)(Settings&);
    const char* want;
  } cases[] = {
      {"batch", [](Settings& s) { s.BatchSize = 0; },
       "mulvo setting BatchSize must be at least 1, got 0"},
      {"linger", [](Settings& s) { s.LingerSec = -2; },
       "mulvo setting LingerSec must be at least 1, got -2"},
      {"buffer", [](Settings& s) { s.BuffSize = 0; },
       "mulvo setting BuffSize must be at least 1, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Fast();
    c.set(s);
    Library lib(s);
    EXPECT_EQ(lib.Init("127.0.0.1", agent_.port_text(), 1).text(), c.want);
    EXPECT_EQ(lib.Init("127.0.0.1", agent_.port_text(), 1).text(), "already init, ignore this");
  }
  std::ofstream("blocker") << "x";
  Settings s = Fast();
  s.DumpEnable = true;
  s.DumpDir = "blocker/metric";
  Library lib(s);
  base::Status st = lib.Init("127.0.0.1", agent_.port_text(), 1);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(log_->Count("D mkdir dumpdir err: " + st.text()), 1u);
  EXPECT_EQ(lib.Init("127.0.0.1", agent_.port_text(), 1).text(), "already init, ignore this");
}

TEST_F(MulvoTest, StoppedSenderGivesUpItsLastTryAfterThreeFailedCalls) {
  agent_.SetDefault(Reply::kFailed);
  Settings s = Fast();
  s.BatchSize = 1;
  s.LingerSec = 1000;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  ASSERT_TRUE(lib.Flush(Rec(0)).ok());
  ASSERT_TRUE(agent_.WaitForCalls(1));
  lib.Fini();
  EXPECT_EQ(agent_.Calls().size(), 4u);
  EXPECT_EQ(log_->Count("I send 1 spsns to flume failed, will try again later."), 4u);
  EXPECT_EQ(log_->Count("I Exit"), 1u);
}

TEST_F(MulvoTest, StoppedSenderDeliversWhatItHolds) {
  Settings s = Fast();
  s.LingerSec = 1000;
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 1).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib.Flush(Rec(i)).ok());
  lib.Fini();
  EXPECT_EQ(Ids(agent_.Events()), Range(5));
}

TEST_F(MulvoTest, ManyCallersAndSendersLoseNothing) {
  Settings s = Fast();
  Library lib(s);
  ASSERT_TRUE(lib.Init("127.0.0.1", agent_.port_text(), 4).ok());
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(lib.Flush(Rec(t * 250 + i)).ok());
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(agent_.WaitForEvents(2000));
  auto ids = Ids(agent_.Events());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, Range(2000));
}

}  // namespace
}  // namespace korrin::mulvo
