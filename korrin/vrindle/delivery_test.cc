#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korrin/vrindle/delivery_fixture.h"
#include "korrin/vrindle/span_batch.h"

namespace korrin::vrindle::testing {
namespace {

TEST_F(DeliveryTest, InitRefusesSettingsBelowOne) {
  struct Case {
    void (*set)(Settings&);
    const char* want;
  } cases[] = {
      {[](Settings& s) { s.LingerSec = 0; }, "vrindle: LingerSec must be at least 1, got 0"},
      {[](Settings& s) { s.BatchSize = -2; }, "vrindle: BatchSize must be at least 1, got -2"},
      {[](Settings& s) { s.BuffSize = 0; }, "vrindle: BuffSize must be at least 1, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Settings s = Base();
    c.set(s);
    base::Status st = lib_->Init(s, "127.0.0.1", agent_->port_text(), 1, "", "", "", "", "");
    EXPECT_EQ(st.text(), c.want);
  }
  // None of the refused starts counts as the library's one start.
  ASSERT_TRUE(lib_->Init(Base(), "127.0.0.1", agent_->port_text(), 1, "", "", "", "", "").ok());
  EXPECT_FALSE(Logged("info vrindle: already init vrindle, ignore this operation."));
}

TEST_F(DeliveryTest, DefaultConsumersAndDefaultAddress) {
  ASSERT_TRUE(lib_->Init(Base(), "", agent_->port_text(), 0, "", "", "", "", "").ok());
  tasks_ = 10;
  EXPECT_TRUE(Logged("info vrindle: consumer cNum should not less than 1, using default cNum 8."));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(Logged("info vrindle: no flume agent address provided, will use default value - " +
                       std::to_string(i) + "."))
        << i;
  }
  nlohmann::json r = Report();
  EXPECT_EQ(r["parameter"]["trace"]["consumer_num"], 8);
  EXPECT_EQ(r["parameter"]["consumer"]["buffer_size"], 100000);
  EXPECT_EQ(r["parameter"]["consumer"]["flume_host"], "");
  EXPECT_EQ(r["consumers"]["channel_cap"], 800000);
  EXPECT_EQ(r["meta"]["topic"], "trace-v2");
}

TEST_F(DeliveryTest, FullBatchLeavesOnItsLastSpanInArrivalOrder) {
  Settings s = Base();
  s.BatchSize = 3;
  Start(s);
  std::vector<SpanPtr> spans = {Finished(kClientSpan), Finished(), Finished()};
  for (const auto& sp : spans) ASSERT_TRUE(lib_->Flush(sp).ok());
  ASSERT_TRUE(WaitEvents("trace", 1));
  auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "append");
  const auto& ev = calls[0].events.at(0);
  const Span& first = *spans[0];
  const std::map<std::string, std::string> want = {
      {"k.t", "trace-v2"},
      {"s.v", "1"},
      {"s.n", "trace"},
      {"span.ser", "false"},
      {"timestamp", first.traceId().substr(8, 13)},
      {"r.k", first.traceId() + "#" + first.spanIdTs() + "0#c#3"},
  };
  EXPECT_EQ(ev.headers, want);
  SpanBatch b;
  ASSERT_TRUE(b.Unmarshal(ev.body).ok());
  ASSERT_EQ(b.Ids.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.Ids[i], spans[i]->spanIdTs() + "0") << i;
  EXPECT_EQ(b.Endpoint, lib_->endpointString());
}

TEST_F(DeliveryTest, TickSendsWaitingSpansAndLingerSendsAtOnce) {
  Settings s = Base();
  s.BatchSize = 100;
  Start(s);
  SpanPtr sp = Finished(kServerSpan);
  ASSERT_TRUE(lib_->Flush(sp).ok());
  Advance(5s);  // the tick
  ASSERT_TRUE(WaitEvents("trace", 1));
  EXPECT_EQ(Events("trace")[0].headers["r.k"], sp->traceId() + "#" + sp->spanIdTs() + "0#s#1");
  EXPECT_TRUE(LoggedPrefix("info vrindle: sleep 5 second, with num = 1 - 0."));

  // More than LingerSec after the last good send, between two ticks: the next span goes at once.
  Advance(5500ms);
  Settle();
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitEvents("trace", 2));
}

// A batch the agent does not take goes to the spill files and marks the consumer down: the spans
// that follow go there too, without a call each, until the empty batch of a tick is answered
// OK; then spans are sent again.
TEST_F(DeliveryTest, RefusedBatchIsSpilledAndTheConsumerProbesUntilOk) {
  struct Case {
    Reply reply;
    std::string line;  // logged for the failed send
  } cases[] = {
      {Reply::kFailed, "debug vrindle: cid:0 send 1 spans to flume failed, will try again later."},
      {Reply::kCloseMidReply, "error vrindle: append batch error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fresh();
    Settings s = Base();
    s.BatchSize = 1;
    Start(s);
    agent_->Script({c.reply});
    ASSERT_TRUE(lib_->Flush(Finished()).ok());
    ASSERT_TRUE(agent_->WaitForCalls(1));
    ASSERT_TRUE(base::Eventually([&] { return LoggedPrefix(c.line); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
    ASSERT_TRUE(base::Eventually([&] { return Report()["flush"]["spill_gauge"] == 6; }));
    EXPECT_EQ(agent_->Calls().size(), 1u);  // no call per span while down
    Advance(5s);                            // the tick's empty batch is answered OK
    ASSERT_TRUE(base::Eventually(
        [&] { return Logged("info vrindle: flume agent takes spans again - 0"); }));
    const std::size_t before = Events("trace").size();
    SpanPtr next = Finished();
    ASSERT_TRUE(lib_->Flush(next).ok());
    ASSERT_TRUE(WaitEvents("trace", before + 1));
    EXPECT_EQ(Events("trace").back().headers["r.k"],
              next->traceId() + "#" + next->spanIdTs() + "0#s#1");
  }
}

// An agent that refuses every batch gets one refused batch, then one empty batch per consumer
// and tick, however many spans come; every span goes to the spill files.
TEST_F(DeliveryTest, RefusingAgentGetsOneCallPerTickAndTheSpansAreSpilled) {
  agent_->SetDefault(Reply::kError);
  Settings s = Base();
  s.BatchSize = 1;
  Start(s);
  for (int step = 0; step < 200; ++step) {  // 20 s in steps of 100 ms, 50 spans a second
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
    Advance(100ms);
  }
  ASSERT_TRUE(base::Eventually([&] { return FlushCount("spill_gauge") == 1000; }));
  Settle();  // the probe of the last tick has been answered
  std::size_t consumer_calls = 0;
  for (const auto& call : agent_->Calls()) {
    const bool herder = !call.events.empty() && call.events[0].headers.count("s.n") &&
                        call.events[0].headers.at("s.n") == "sdk-herder";
    consumer_calls += herder ? 0 : 1;
  }
  EXPECT_GE(consumer_calls, 2u);
  EXPECT_LE(consumer_calls, 1u + 20 / 5);
}

// With one of two consumers down, the other takes every span: none goes to the spill files but
// the batch the agent refused.
TEST_F(DeliveryTest, ADownConsumerIsPassedOverToTheNext) {
  agent_->Script({Reply::kError});
  agent_->AnswerEmptyCalls(Reply::kError);  // the down consumer's probes do not bring it back
  Settings s = Base();
  s.BatchSize = 1;
  Start(s, 2);
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(base::Eventually([&] { return Report()["flush"]["spill_gauge"] == 1; }));
  for (int step = 0; step < 20; ++step) {  // 10 s: two ticks, each with a refused probe
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
    Advance(500ms);
  }
  Settle();
  ASSERT_EQ(FlushCount("spill_gauge"), 1);  // the refused batch only
  EXPECT_EQ(FlushCount("failed_gauge"), 0);
  EXPECT_EQ(FlushCount("success_gauge"), 101);
  ASSERT_TRUE(WaitEvents("trace", 100));
  std::size_t probes = 0;
  for (const auto& call : agent_->Calls()) probes += call.events.empty() ? 1 : 0;
  EXPECT_EQ(probes, 2u);
  EXPECT_FALSE(Logged("info vrindle: flume agent takes spans again - 0"));
  EXPECT_FALSE(Logged("info vrindle: flume agent takes spans again - 1"));
}

TEST_F(DeliveryTest, StatusReportEveryIntervalWithGaugesOfThatInterval) {
  Settings s = Base();
  s.BatchSize = 2;
  Start(s);
  clock_.WaitForSleepers(tasks_);  // the report's gauges are reset before it sleeps
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitEvents("trace", 1));
  lib_->errorf("bad \"thing\"\nhappened \\ here");
  Advance(1s);
  ASSERT_TRUE(WaitEvents("sdk-herder", 1));
  auto ev = Events("sdk-herder")[0];
  EXPECT_EQ(ev.headers["k.t"], "sdk-herder");
  EXPECT_EQ(ev.headers["r.k"], std::to_string(lib_->CurrentTimeMillis()));
  EXPECT_EQ(
      ev.body.rfind(R"({"meta": {"schema": "trace", "topic": "trace-v2", "version": "1.1.0"},)"
                    R"("parameter": { "trace": { "deliver_enable": true, )",
                    0),
      0u)
      << ev.body;
  nlohmann::json r = nlohmann::json::parse(ev.body);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"consumers", "error", "flush", "meta", "parameter"}));
  EXPECT_EQ(r["flush"]["success_gauge"], 2);
  EXPECT_EQ(r["consumers"]["send_gauge"], 2);
  EXPECT_EQ(r["consumers"]["channel_cap"], 100000);
  EXPECT_EQ(r["error"], "bad \"thing\"\nhappened \\ here");
  EXPECT_EQ(r["parameter"]["svc"]["ip"], "167838211");
  EXPECT_EQ(r["parameter"]["consumer"]["flume_port"], agent_->port_text());
  // Sections in the order meta, parameter, consumers, flush, error.
  std::size_t last = 0;
  for (const char* section :
       {"\"parameter\": {", "\"consumers\": {", "\"flush\": {", "\"error\": "}) {
    std::size_t at = ev.body.find(section);
    EXPECT_GT(at, last) << section;
    last = at;
  }

  Advance(1s);
  ASSERT_TRUE(WaitEvents("sdk-herder", 2));
  nlohmann::json next = nlohmann::json::parse(Events("sdk-herder")[1].body);
  EXPECT_EQ(next["flush"]["success_gauge"], 0);
  EXPECT_EQ(next["error"], "");
}

TEST_F(DeliveryTest, PlacingSpans) {
  struct Case {
    const char* name;
    void (*set)(Settings&);
    bool abandoned;
    bool longId;
    int success, spill, failed;
  } cases[] = {
      {"consumer", [](Settings&) {}, false, false, 1, 0, 0},
      {"no tries spill", [](Settings& s) { s.FlushRetryCount = 0; }, false, false, 0, 1, 0},
      {"no tries, no spill",
       [](Settings& s) {
         s.FlushRetryCount = 0;
         s.SpillEnable = false;
       },
       false, false, 0, 0, 1},
      {"no spill dir",
       [](Settings& s) {
         s.FlushRetryCount = 0;
         s.SpillDir = "";
       },
       false, false, 0, 0, 1},
      {"span id too long for a record", [](Settings& s) { s.FlushRetryCount = 0; }, false, true, 0,
       0, 1},
      {"delivery off", [](Settings& s) { s.DeliverEnable = false; }, false, false, 0, 0, 0},
      {"abandoned", [](Settings&) {}, true, false, 0, 0, 0},
      {"abandoned, forced", [](Settings& s) { s.ForceDeliver = true; }, true, false, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Settings s = Base();
    s.BatchSize = 1000;
    c.set(s);
    Start(s);
    SpanPtr sp = lib_->NewSpan(kServerSpan, c.abandoned);
    if (c.longId) {
      std::string meta =
          sp->traceId() + std::string(1, '\x10') + std::string(16, 'f') + std::string(200, '0');
      sp = lib_->FromMeta(meta, kServerSpan);
      ASSERT_NE(sp, nullptr);
      for (int i = 0; i < 30; ++i) sp = sp->Next(kServerSpan);  // the hierarchy grows past 255
      ASSERT_GT(sp->spanIdTs().size() + sp->spanIdHierarchy().size(), 255u);
    }
    sp->Start().End();
    ASSERT_TRUE(lib_->Flush(sp).ok());
    nlohmann::json r = Report();
    EXPECT_EQ(r["flush"]["success_gauge"], c.success);
    EXPECT_EQ(r["flush"]["spill_gauge"], c.spill);
    EXPECT_EQ(r["flush"]["failed_gauge"], c.failed);
  }
}

TEST_F(DeliveryTest, SpansFlushedFromManyThreadsAllArrive) {
  Settings s = Base();
  s.BatchSize = 50;
  Start(s, 3);
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        SpanPtr sp = Finished();
        ids[t].push_back(sp->spanIdTs() + sp->spanIdHierarchy());
        EXPECT_TRUE(lib_->Flush(sp).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> want, got;
  for (const auto& v : ids) want.insert(v.begin(), v.end());
  ASSERT_TRUE(base::Eventually([&] {
    got.clear();
    for (const auto& ev : Events("trace")) {
      SpanBatch b;
      if (!b.Unmarshal(ev.body).ok()) return false;
      got.insert(b.Ids.begin(), b.Ids.end());
    }
    if (got.size() < want.size()) Advance(5s);  // the ticks send what waits in batches
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
}

// A logger that fails on one line: the failure stays inside the library.
class ThrowingLog : public RecordingLog {
 public:
  void Infof(std::string_view f, std::span<const base::FmtArg> a) override {
    if (f == "vrindle: consumer %d started.") throw std::runtime_error("boom");
    RecordingLog::Infof(f, a);
  }
};

TEST_F(DeliveryTest, GuardKeepsAFailureInside) {
  log_ = std::make_shared<ThrowingLog>();
  lib_->SetLogger(log_);
  ASSERT_TRUE(lib_->Init(Base(), "127.0.0.1", agent_->port_text(), 1, "", "", "", "", "").ok());
  ASSERT_TRUE(base::Eventually(
      [&] { return Logged("error vrindle: Error occur [boom] at [append data error] with \n."); }));
  clock_.WaitForSleepers(2);                  // the status report and the spill task
  EXPECT_TRUE(lib_->Flush(Finished()).ok());  // the consumer's task has ended; Flush still works
  EXPECT_EQ(Report()["flush"]["success_gauge"], 1);
}

TEST_F(DeliveryTest, DropNoticeOncePer10001Drops) {
  Settings s = Base();
  s.FlushRetryCount = 0;
  s.SpillEnable = false;
  Start(s);
  SpanPtr sp = Finished();
  auto notices = [&] {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.ends_with(" drop span count = 10000");
    return n;
  };
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(lib_->Flush(sp).ok());
  EXPECT_EQ(notices(), 0);
  ASSERT_TRUE(lib_->Flush(sp).ok());
  EXPECT_EQ(notices(), 1);
  EXPECT_TRUE(Logged("info vrindle: " + std::to_string(lib_->CurrentTimeMillis()) +
                     " drop span count = 10000"));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(lib_->Flush(sp).ok());
  EXPECT_EQ(notices(), 1);
  EXPECT_EQ(Report()["flush"]["failed_gauge"], 20001);
}

TEST_F(DeliveryTest, StalledAgentHoldsAConsumerOnlyUntilTheTimeout) {
  agent_->SetDefault(Reply::kStall);
  Settings s = Base();
  s.BatchSize = 1;
  s.BuffSize = 2;
  Start(s);
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(agent_->WaitForCalls(1));  // the consumer now waits for an answer
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
  nlohmann::json r = Report();
  EXPECT_EQ(r["flush"]["success_gauge"], 3);  // the one in the call and two in the queue
  EXPECT_EQ(r["flush"]["spill_gauge"].get<int>() + r["flush"]["failed_gauge"].get<int>(), 18);
  // The time-out ends the call: that batch and the two queued go to the spill files, and the
  // consumer is down until the empty batch of a tick is answered OK.
  agent_->SetDefault(Reply::kOk);
  ASSERT_TRUE(
      base::Eventually([&] { return LoggedPrefix("error vrindle: append batch error : "); }));
  ASSERT_TRUE(base::Eventually([&] {
    nlohmann::json now = Report();
    return now["flush"]["spill_gauge"].get<int>() + now["flush"]["failed_gauge"].get<int>() == 21;
  }));
  Advance(5s);
  ASSERT_TRUE(
      base::Eventually([&] { return Logged("info vrindle: flume agent takes spans again - 0"); }));
  const std::size_t before = Events("trace").size();
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitEvents("trace", before + 1));
}

TEST_F(DeliveryTest, UnreachableAgentLeavesFlushWorking) {
  agent_->Refuse(true);
  Settings s = Base();
  s.BatchSize = 1;
  Start(s);
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(base::Eventually([&] {
    return LoggedPrefix("error vrindle: thrift transport open error ") &&
           LoggedPrefix("error vrindle: thrift transport error ") &&
           Logged("error vrindle: flume client not open, now reset it");
  }));
  agent_->Refuse(false);
  Advance(5s);  // past the back-off: the next reset reconnects
  ASSERT_TRUE(base::Eventually([&] {
    if (Events("trace").empty()) (void)lib_->Flush(Finished());
    return !Events("trace").empty();
  }));
}

// The number in a "N more lines like "<format>" left out" line for that format, else 0.
int64_t LeftOut(const std::string& line, const std::string& format) {
  const std::string tail = " more lines like \"" + format + "\" left out";
  const std::string head = "error vrindle: ";
  if (line.rfind(head, 0) != 0 || line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  return std::stoll(line.substr(head.size(), line.size() - tail.size() - head.size()));
}

// A minute without the agent at 50 spans a second: connections are tried with back-off, not
// once per span, and each error line shows up about once per 10 s with a count of the rest.
TEST_F(DeliveryTest, DownAgentIsRetriedWithBackOffAndItsErrorsAreCounted) {
  agent_->Refuse(true);
  Settings s = Base();
  s.BatchSize = 1;
  Start(s);
  for (int step = 0; step < 600; ++step) {  // 60 s in steps of 100 ms
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
    Advance(100ms);
  }
  agent_->Refuse(false);
  // Every connection comes back within the longest back-off; the counts still held back are
  // logged then.
  for (int i = 0; i < 20 && (Events("trace").empty() || Events("sdk-herder").empty()); ++i) {
    ASSERT_TRUE(lib_->Flush(Finished()).ok());
    Advance(1s);
    (void)base::Eventually(
        [&] { return !Events("trace").empty() && !Events("sdk-herder").empty(); }, 200ms);
  }
  ASSERT_FALSE(Events("trace").empty());
  ASSERT_FALSE(Events("sdk-herder").empty());
  const std::string open_error = "thrift transport open error %v.";
  const std::string not_open = "flume client not open, now reset it";
  int64_t attempts = 0, not_open_lines = 0, not_open_total = 0, error_lines = 0;
  for (const auto& l : log_->Lines()) {
    if (l.rfind("error ", 0) == 0) ++error_lines;
    if (l.rfind("error vrindle: thrift transport open error ", 0) == 0) ++attempts;
    attempts += LeftOut(l, open_error);
    if (l == "error vrindle: " + not_open) ++not_open_lines;
    not_open_total += LeftOut(l, not_open);
  }
  not_open_total += not_open_lines;
  // The consumer, the status report and the spill re-sender each back off to 5 s.
  EXPECT_GT(attempts, 3);
  EXPECT_LE(attempts, 3 * 100);
  EXPECT_LE(not_open_lines, 8);  // once, then once per 10 s
  // One failed send marks the consumer down; from then on it asks on its ticks, not per span.
  EXPECT_LE(not_open_total, 2);
  EXPECT_LE(error_lines, 100);
}

// A report whose send hangs until the time-out does not lose the counts of the next period.
TEST_F(DeliveryTest, CountsMadeWhileAReportIsSentGoInTheNextReport) {
  Settings s = Base();
  s.BatchSize = 1000;
  Start(s);
  agent_->SetDefault(Reply::kStall);
  Advance(1s);
  ASSERT_TRUE(agent_->WaitForCalls(1));  // the first report waits for its answer
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lib_->Flush(Finished()).ok());
  agent_->SetDefault(Reply::kOk);
  ASSERT_TRUE(
      base::Eventually([&] { return LoggedPrefix("error vrindle: herder append error : "); }));
  Advance(1s);
  ASSERT_TRUE(WaitEvents("sdk-herder", 2));
  nlohmann::json first = nlohmann::json::parse(Events("sdk-herder")[0].body);
  nlohmann::json second = nlohmann::json::parse(Events("sdk-herder")[1].body);
  EXPECT_EQ(first["flush"]["success_gauge"], 0);
  EXPECT_EQ(second["flush"]["success_gauge"], 3);
}

}  // namespace
}  // namespace korrin::vrindle::testing
