#include "korrin/zandle/spill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/eventually.h"
#include "korrin/zandle/delivery_fixture.h"

namespace korrin::zandle {
namespace {

using testing::SidOf;
using testing::ZandleDeliveryTest;
using Reply = flume_agent::Reply;
using namespace std::chrono_literals;

class ZandleSpillTest : public ZandleDeliveryTest {
 protected:
  void WriteFile(const std::string& bytes) {
    std::filesystem::create_directories(dir_);
    std::ofstream(SpillPath(), std::ios::binary) << bytes;
  }
  bool Logged(const std::string& needle) const {
    for (const auto& m : log_->Messages("error"))
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ZandleSpillTest, RecordsComeBackNewestFirstAndAreCutOff) {
  Start(0);  // no sender: every flushed event is spilled
  auto a = Event(1), b = Event(2), c = Event(3);
  // A body of 347 bytes gets the trailer 000000000347.
  for (std::size_t n = 0; Body(*a).size() < 347; ++n) a->WithName(std::string(n, 'n'));
  ASSERT_EQ(Body(*a).size(), 347u);
  for (const auto& ev : {a, b, c}) ASSERT_TRUE(ev->Flush().ok());
  EXPECT_EQ(gauges().flushSpillGauge.load(), 3);
  const std::string expected = Record(*a) + Record(*b) + Record(*c);
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == expected; }));
  EXPECT_EQ(SpillBytes().substr(347, 12), "000000000347");

  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(3));
  EXPECT_EQ(Sids(), (std::vector<std::string>{SidOf(3), SidOf(2), SidOf(1)}));
  const auto events = agent_.Events();
  for (const auto& e : agent_.Calls()) EXPECT_EQ(e.method, "append");
  EXPECT_EQ(events[2].body, Body(*a));
  EXPECT_EQ(events[2].headers,
            (std::map<std::string, std::string>{{"k.t", "event"},
                                                {"s.v", "1"},
                                                {"s.n", "event"},
                                                {"timestamp", std::to_string(a->Timestamp)},
                                                {"r.k", a->Sid}}));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
}

TEST_F(ZandleSpillTest, RecordsWaitForTheAgentAcrossARestart) {
  agent_.Refuse(true);
  Start(0);
  ASSERT_TRUE(Event(1)->Flush().ok());
  ASSERT_TRUE(Event(2)->Flush().ok());
  const std::string both = Record(*Event(1)) + Record(*Event(2));
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == both; }));
  Tick();
  ASSERT_TRUE(base::Eventually([&] { return Logged("flume client not open, now reset it"); }));
  delivery_.reset();
  EXPECT_EQ(SpillBytes(), both);

  agent_.Refuse(false);
  Start(0);  // a new start on the same directory
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(2));
  EXPECT_EQ(Sids(), (std::vector<std::string>{SidOf(2), SidOf(1)}));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
}

TEST_F(ZandleSpillTest, FullFileDropsNewEvents) {
  const std::string one = Record(*Event(1));
  Start(0, static_cast<std::int64_t>(one.size()));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  delivery_->Stop();  // writes what the queue holds, within the limit
  EXPECT_EQ(SpillBytes(), one);
}

// Records that can never be sent are cut off with their error; the older ones still go.
TEST_F(ZandleSpillTest, UnreadableRecordsAreCutAndOlderOnesGoOn) {
  auto bad_sid = newEvent(1, "0123456789abcdzzbcfe56800xxxxxxx");
  WriteFile(Record(*Event(1)) + "\xff\xff\xff" + "000000000003" + Record(*bad_sid) +
            Record(*Event(2)));
  Start(0);
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(2));
  EXPECT_EQ(Sids(), (std::vector<std::string>{SidOf(2), SidOf(1)}));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
  EXPECT_TRUE(Logged("reverse spill de-serialize record failed"));
  EXPECT_TRUE(Logged("parse sid timestamp error : parsing \"zzbcfe56800\": invalid syntax"));
}

TEST_F(ZandleSpillTest, TornLastRecordIsCutAtStart) {
  const std::string whole = Record(*Event(1)) + Record(*Event(2));
  const std::string next = Record(*Event(3));
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"whole file", ""},
      {"cut in the body", next.substr(0, 20)},
      {"cut in the trailer", next.substr(0, next.size() - 5)},
      {"trailer not digits", "abc12345678901x"},
      {"digits that lead nowhere", next.substr(0, next.size() - 12) + "000000000999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(whole + c.tail);
    auto file = SpillFile::Open(SpillPath());
    ASSERT_TRUE(file.ok()) << file.status().text();
    EXPECT_EQ((*file)->size(), static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(SpillBytes(), whole);
    EXPECT_EQ(Logged("ends with a torn record"), !c.tail.empty());
    auto last = (*file)->Last();
    ASSERT_TRUE(last.ok() && last->has_value());
    EXPECT_EQ(std::string((*last)->begin(), (*last)->end()), Body(*Event(2)));
    ClearRuntimeErrorInterpolation();
    log_ = std::make_shared<testing::RecordingLogger>();
    Configure([&](Settings& s) { s.Logger = log_; });
  }
}

// Twelve digits inside an event's text that equal their own offset in the record are no trailer:
// the cut is made only where the bytes before a trailer decode.
TEST_F(ZandleSpillTest, DigitsInsideAnEventAreNoCut) {
  const std::string whole = Record(*Event(1));
  auto ev = Event(2);
  ev->Name = "x" + std::string(12, '~');
  const std::size_t at = Body(*ev).find(std::string(12, '~'));
  char digits[13];
  std::snprintf(digits, sizeof digits, "%012zu", at);
  ev->Name = std::string("x") + digits;
  const std::string tricky = Record(*ev);
  ASSERT_EQ(tricky.substr(at, 12), digits);
  for (const auto& [tail, kept] : {std::pair{tricky.substr(0, tricky.size() - 5), whole},
                                   std::pair{tricky + "abc", whole + tricky}}) {
    WriteFile(whole + tail);
    auto file = SpillFile::Open(SpillPath());
    ASSERT_TRUE(file.ok()) << file.status().text();
    EXPECT_EQ(SpillBytes(), kept);
  }
}

TEST_F(ZandleSpillTest, FailedWriteIsCutBack) {
  std::filesystem::create_directories(dir_);
  auto opened = SpillFile::Open(SpillPath());
  ASSERT_TRUE(opened.ok());
  auto& file = **opened;
  const std::string a = Body(*Event(1));
  ASSERT_TRUE(file.Append({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}).ok());
  const auto size = file.size();

  // A file size limit makes the next write short, then fail.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(size + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big(100, 'x');
  const auto st = file.Append({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(st.ok());
  EXPECT_EQ(file.size(), size);
  EXPECT_EQ(static_cast<std::int64_t>(SpillBytes().size()), size);
  const std::string b = Body(*Event(2));
  ASSERT_TRUE(file.Append({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}).ok());
  auto last = file.Last();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(std::string((*last)->begin(), (*last)->end()), b);
}

// A disk that takes no byte (the spill file is /dev/full): every write fails, and the failure is
// logged once and then once per 10 s with the count left out, not once per event. The events
// wait in memory and go to an agent that takes them (on a tick, or at the stop) instead of being
// lost; only what the agent refuses is counted as not spilled.
struct HeldCase {
  const char* name;
  Reply reply;
  std::size_t delivered;
  bool lost_line;
};
class ZandleHeldEventsTest : public ZandleSpillTest,
                             public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ZandleHeldEventsTest, FullDiskFailuresAreCountedAndHeldEventsGoToTheAgent) {
  const HeldCase& c = GetParam();
  std::filesystem::create_directories(dir_);
  std::filesystem::create_symlink("/dev/full", SpillPath());
  agent_.SetDefault(c.reply);
  Start(0);  // no sender: every flushed event is spilled
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  ASSERT_TRUE(base::Eventually([&] { return delivery_->queues().spill->size() == 0; }));
  Advance(10s);
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  delivery_->Stop();  // the spill task has written (or failed) all 100
  std::size_t write_errors = 0, counts = 0;
  for (const auto& m : log_->Messages("error")) {
    if (m.rfind("zandle - spill write error : write " + SpillPath() + ": ", 0) == 0) ++write_errors;
    if (m.rfind("zandle - ", 0) == 0 &&
        m.find(" more lines like \"spill write error : %v\" left out") != std::string::npos)
      ++counts;
  }
  EXPECT_LE(write_errors, 2u);  // the file is tried again at most once per 10 s
  EXPECT_EQ(counts, 0u);
  std::set<std::string> sids;
  for (const auto& e : agent_.Events())
    if (c.reply == Reply::kOk) sids.insert(e.headers.at("r.k"));
  EXPECT_EQ(sids.size(), c.delivered);
  if (c.reply == Reply::kOk) {
    EXPECT_EQ(agent_.Events().size(), c.delivered);  // none twice
  }
  EXPECT_EQ(
      Logged("100 events not spilled: the spill file " + SpillPath() + " could not be written"),
      c.lost_line);
  EXPECT_LE(log_->Messages("error").size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Agents, ZandleHeldEventsTest,
                         ::testing::Values(HeldCase{"Takes", Reply::kOk, 100, false},
                                           HeldCase{"Refuses", Reply::kError, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Events held in memory for a full disk go to an agent that is back in batches of BatchSize, not
// one append each: a refused batch stays whole for the next tick, then the backlog leaves batch
// after batch, each event once. A stop in the middle of it sends what its grace allows and names
// the rest in one line.
class ZandleHeldBacklogTest : public ZandleSpillTest {
 protected:
  static constexpr int kHeld = 1050;
  // Before the start: the spill file is /dev/full, which takes no byte.
  void FullDisk() {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_symlink("/dev/full", SpillPath());
  }
  void HoldBacklog() {
    for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
    ASSERT_TRUE(base::Eventually([&] { return delivery_->queues().spill->size() == 0; }));
  }
  // The sids the agent took, each with the number of times.
  std::map<std::string, int> Taken() const {
    std::map<std::string, int> sids;
    for (const auto& call : agent_.Calls()) {
      if (call.reply != Reply::kOk) continue;
      for (const auto& e : call.events) ++sids[e.headers.at("r.k")];
    }
    return sids;
  }
};

TEST_F(ZandleHeldBacklogTest, DrainedInBatchesOnceTheAgentIsBack) {
  FullDisk();
  agent_.Script({Reply::kError});  // the first tick's batch is refused
  Start(0);                        // no sender: every flushed event is spilled
  HoldBacklog();
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  Tick();
  const std::size_t batches = 1 + (kHeld + 99) / 100;
  ASSERT_TRUE(base::Eventually([&] { return Taken().size() == kHeld; }))
      << Taken().size() << " of " << kHeld << " taken in " << agent_.Calls().size() << " calls";
  const auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), batches);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "appendBatch") << i;
    EXPECT_EQ(calls[i].events.size(), i + 1 < calls.size() ? 100u : kHeld % 100u) << i;
    for (const auto& e : calls[i].events) EXPECT_EQ(e.headers.size(), 5u) << i;
  }
  EXPECT_EQ(calls[0].events.front().headers.at("r.k"), SidOf(0));  // oldest first
  for (const auto& [sid, n] : Taken()) EXPECT_EQ(n, 1) << sid;
  delivery_->Stop();
  EXPECT_FALSE(Logged("events not spilled"));
}

// An agent that refused the connection and is back by the next turn takes that turn's batch:
// the task connects anew and sends at once instead of waiting a whole tick after the reset.
TEST_F(ZandleHeldBacklogTest, AnAgentBackByTheNextTurnTakesItsBatch) {
  FullDisk();
  agent_.Refuse(true);
  Start(0);  // no sender: every flushed event is spilled
  HoldBacklog();
  Tick();
  ASSERT_TRUE(base::Eventually([&] { return Logged("flume client not open, now reset it"); }));
  agent_.Refuse(false);
  Tick();  // one turn: the connection is made and the backlog leaves
  ASSERT_TRUE(base::Eventually([&] { return Taken().size() == kHeld; }))
      << Taken().size() << " of " << kHeld << " taken in " << agent_.Calls().size() << " calls";
  delivery_->Stop();
}

// Every sender finds the agent down; once it is back, the first sender whose tick comes finds
// it and wakes the others, so that within a fraction of a period all take events again and the
// held backlog leaves, not only at the senders' next common tick.
TEST_F(ZandleHeldBacklogTest,
       AllSendersFindTheAgentBackWithinAShareOfThePeriodAndTheBacklogFollows) {
  constexpr int kSenders = 4;
  FullDisk();
  agent_.Refuse(true);
  Start(kSenders);
  // One event for each sender (Flush picks it by the millisecond); each fails on the tick.
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(Event(kHeld + i)->Flush().ok());
    clock_.Advance(1ms);
  }
  Tick();
  const auto gates = delivery_->queues().gates;
  ASSERT_TRUE(base::Eventually([&] {
    return std::all_of(gates.begin(), gates.end(),
                       [](const auto& g) { return g->load() == kGateDown; });
  }));
  for (int i = 0; i < 8; ++i) Tick();  // down long enough for the reconnect backoff to be 5 s
  HoldBacklog();  // every sender is down: the events wait in the spill task's memory
  agent_.Refuse(false);
  Advance(5000ms / kSenders + 100ms);  // LingerSec / N and a little
  ASSERT_TRUE(base::Eventually([&] { return Taken().size() == kHeld + kSenders; }))
      << Taken().size() << " of " << kHeld + kSenders << " taken in " << agent_.Calls().size()
      << " calls" << ::testing::PrintToString(log_->Messages("error"));
  EXPECT_TRUE(std::none_of(gates.begin(), gates.end(),
                           [](const auto& g) { return g->load() == kGateDown; }));
  for (const auto& [sid, n] : Taken()) EXPECT_EQ(n, 1) << sid;
  delivery_->Stop();
  EXPECT_FALSE(Logged("events not spilled"));
}

TEST_F(ZandleHeldBacklogTest, StopInsideTheDrainNamesWhatTheGraceLeft) {
  FullDisk();
  agent_.Script({Reply::kOk, Reply::kOk, Reply::kOk, Reply::kStall});
  Delivery::Options o;
  o.consumer_num = 0;  // no sender: every flushed event is spilled
  o.stop_grace = std::chrono::milliseconds(200);
  o.flume_timeout = std::chrono::seconds(60);  // the stalled batch waits for the stop
  StartWith(o);
  HoldBacklog();
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(4));  // three batches taken, the fourth waits for an answer
  delivery_->Stop();                    // which the grace's end cuts
  EXPECT_EQ(Taken().size(), 300u);
  EXPECT_TRUE(Logged(std::to_string(kHeld - 300) + " events not spilled: the spill file " +
                     SpillPath() + " could not be written"))
      << ::testing::PrintToString(log_->Messages("error"));
}

// The read-back runs every LingerSec even while new events keep being spilled in between: a
// steady trickle does not hold the spill file back.
TEST_F(ZandleSpillTest, ReadBackGoesOnWhileEventsKeepComing) {
  Start(0);  // no sender: every flushed event is spilled
  std::multiset<std::string> want;
  const auto delivered = [&] {
    std::multiset<std::string> sids;
    for (const auto& e : agent_.Events()) sids.insert(e.headers.at("r.k"));
    return sids;
  };
  for (int i = 0; i < 6; ++i) {
    Advance(3s);  // an event every 3 s: never 5 s without one
    ASSERT_TRUE(Event(i)->Flush().ok());
    want.insert(SidOf(i));
    ASSERT_TRUE(base::Eventually([&] { return delivery_->queues().spill->size() == 0; }));
  }
  Advance(3s);
  ASSERT_TRUE(base::Eventually([&] { return delivered() == want; }))
      << delivered().size() << " of " << want.size()
      << " delivered; errors: " << ::testing::PrintToString(log_->Messages("error"));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));  // cut once answered
}

// A spill folder that cannot be made at the start (a file stands in its way) is tried again at
// most once per 10 s, with one line per try; once it can be made, every event that waited
// reaches the file, and from there the agent.
TEST_F(ZandleSpillTest, FolderThatComesBackGetsEveryWaitingEvent) {
  std::filesystem::create_directories(dir_.parent_path());
  { std::ofstream(dir_.string()) << "in the way"; }
  agent_.SetDefault(Reply::kError);  // the agent refuses until the end
  Start(0);                          // no sender: every flushed event is spilled
  std::string want;                  // the records, oldest first
  const auto flush = [&](int i) {
    auto ev = Event(i);
    want += Record(*ev);
    ASSERT_TRUE(ev->Flush().ok());
    ASSERT_TRUE(base::Eventually([&] { return delivery_->queues().spill->size() == 0; }));
  };
  for (int i = 0; i < 5; ++i) flush(i);
  Advance(5s);  // a wake-up within the period: no new try
  flush(5);
  std::size_t tries = 0;
  for (const auto& m : log_->Messages("error"))
    tries += m.rfind("zandle - mkdir spillDir err", 0) == 0 ? 1 : 0;
  EXPECT_EQ(tries, 1u);
  EXPECT_TRUE(SpillBytes().empty());

  std::filesystem::remove(dir_);
  Advance(5s);
  flush(6);  // the next try: the folder is made and every waiting event written
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == want; }));
  delivery_.reset();
  const std::size_t before = agent_.Events().size();
  agent_.SetDefault(Reply::kOk);
  Start(0);
  Tick();
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
  EXPECT_EQ(agent_.Events().size() - before, 7u);
}

}  // namespace
}  // namespace korrin::zandle
