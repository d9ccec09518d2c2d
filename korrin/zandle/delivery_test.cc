#include "korrin/zandle/delivery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "base/eventually.h"
#include "korrin/zandle/delivery_fixture.h"
#include "korrin/zandle/status_report.h"
#include "korrin/zandle/s3_util.h"
#include "korrin/zandle/spill.h"
#include "tests/peers/slow_proxy/slow_proxy.h"

namespace korrin::zandle {
namespace {

using namespace std::chrono_literals;
using testing::kSid;
using testing::SidOf;
using testing::ZandleDeliveryTest;
using Reply = flume_agent::Reply;

bool Logged(const testing::RecordingLogger& log, const std::string& level,
            const std::string& message) {
  for (const auto& m : log.Messages(level))
    if (m == message) return true;
  return false;
}

TEST(ZandleDeliveryStoreTest, ChoiceOfStore) {
  const std::string small(1048575, 'a'), big(1048576, 'b');
  struct Case {
    const char* name;
    bool olvex;
    std::vector<const std::string*> media;
    MediaStore recent, old;
  } cases[] = {
      {"olvex, one big medium", true, {&big}, MediaStore::kHbase, MediaStore::kS3},
      {"olvex, two media", true, {&small, &small}, MediaStore::kHbase, MediaStore::kS3},
      {"one big medium", false, {&big}, MediaStore::kS3Batch, MediaStore::kS3Batch},
      {"two small media", false, {&small, &small}, MediaStore::kS3Batch, MediaStore::kS3Batch},
      {"one medium just below the size", false, {&small}, MediaStore::kHbase, MediaStore::kS3},
      {"no media", false, {}, MediaStore::kHbase, MediaStore::kS3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = newEvent(1, kSid);
    if (c.olvex) ev->Tag({"source", "olvex"});
    for (const auto* m : c.media) ev->Media("k", "audio", "", SharedBytes::Copy(*m));
    EXPECT_EQ(ChooseStore(*ev, true), c.recent);
    EXPECT_EQ(ChooseStore(*ev, false), c.old);
  }
  auto other = newEvent(1, kSid);
  other->Tag({"source", "olvex2"});
  other->Media("k", "audio", "", SharedBytes::Copy(big));
  EXPECT_EQ(ChooseStore(*other, true), MediaStore::kS3Batch);
}

TEST(ZandleDeliveryStoreTest, SidTime) {
  EXPECT_EQ(*SidTime(kSid), 1700000000000);
  const auto bad = SidTime("0123456789abcd18bcfe5680gxxxxxxx");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().text(), "parsing \"18bcfe5680g\": invalid syntax");
  EXPECT_FALSE(SidTime("short").ok());
}

TEST_F(ZandleDeliveryTest, BatchesLeaveAtBatchSizeAndOnTheTick) {
  Configure([](Settings& s) { s.BatchSize = 100; });
  Start(1);
  std::vector<std::shared_ptr<EventData>> events;
  for (int i = 0; i < 250; ++i) {
    events.push_back(Event(i));
    ASSERT_TRUE(events.back()->Flush().ok());
  }
  ASSERT_TRUE(agent_.WaitForCalls(2));
  Advance(1s);  // flush.ts is the time of sending
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(3));
  const auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  std::size_t next = 0;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(calls[c].method, "appendBatch");
    ASSERT_EQ(calls[c].events.size(), sizes[c]);
    for (const auto& e : calls[c].events) {
      const auto& ev = *events[next++];
      ASSERT_EQ(e.headers.at("r.k"), ev.Sid);  // in flush order
      EXPECT_EQ(e.body, Body(ev));
    }
  }
  const auto& last = calls[2].events.back().headers;
  EXPECT_EQ(last, (std::map<std::string, std::string>{
                      {"k.t", "event"},
                      {"s.v", "1"},
                      {"s.n", "event"},
                      {"timestamp", std::to_string(events.back()->Timestamp)},
                      {"r.k", events.back()->Sid},
                      {"flush.ts", "1700000006000"}}));
  // Counted once the agent's reply has arrived.
  EXPECT_TRUE(base::Eventually([] { return gauges().consumerSendGauge.load() == 250; }));
}

// The reused batch events keep their fixed headers whatever the sizes of the batches before.
TEST_F(ZandleDeliveryTest, EveryEventOfEveryBatchHasAllSixHeaders) {
  Configure([](Settings& s) { s.BatchSize = 100; });
  Start(1);
  std::size_t calls = 0, events = 0;
  int n = 0;
  for (const int size : {1, 100, 37, 100, 5, 100, 1}) {
    SCOPED_TRACE(size);
    for (int i = 0; i < size; ++i) ASSERT_TRUE(Event(n++)->Flush().ok());
    if (size < 100) Tick();  // a full batch leaves at once, a smaller one on the tick
    ASSERT_TRUE(agent_.WaitForCalls(++calls));
    events += static_cast<std::size_t>(size);
    ASSERT_EQ(agent_.Events().size(), events);
  }
  const auto calls_made = agent_.Calls();
  ASSERT_EQ(calls_made.size(), calls);
  for (const auto& call : calls_made) {
    for (const auto& e : call.events) {
      for (const char* h : {"k.t", "s.v", "s.n", "timestamp", "r.k", "flush.ts"}) {
        ASSERT_EQ(e.headers.count(h), 1u) << h << " missing from " << e.headers.at("r.k")
                                          << " in a batch of " << call.events.size();
      }
      EXPECT_EQ(e.headers.at("k.t"), "event");
      EXPECT_EQ(e.headers.at("s.v"), "1");
      EXPECT_EQ(e.headers.at("s.n"), "event");
    }
  }
}

TEST_F(ZandleDeliveryTest, EventWithUnreadableSidTimeIsLeftOut) {
  Start(1);
  auto bad = newEvent(1, "0123456789abcdzzbcfe56800xxxxxxx");
  ASSERT_TRUE(Event(1)->Flush().ok());
  ASSERT_TRUE(bad->Flush().ok());
  ASSERT_TRUE(Event(2)->Flush().ok());
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  EXPECT_EQ(Sids(), (std::vector<std::string>{SidOf(1), SidOf(2)}));
  EXPECT_TRUE(
      Logged(*log_, "error",
             "zandle - parse sid timestamp error : parsing \"zzbcfe56800\": invalid syntax"));
}

// A batch the agent does not take keeps or resets the connection, and its events come back
// through the spill file, newest first, one append each.
struct RefusedCase {
  Reply reply;
  std::size_t reconnects;  // by the failed batch
  const char* error;
};
class ZandleRefusedBatchTest : public ZandleDeliveryTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ZandleRefusedBatchTest, GoesToTheSpillFile) {
  const RefusedCase& c = GetParam();
  agent_.Script({c.reply});
  Start(1);
  // The sender and the spill task connect once each.
  ASSERT_TRUE(base::Eventually([&] { return agent_.connections() == 2; }));
  auto e1 = Event(1), e2 = Event(2);
  ASSERT_TRUE(e1->Flush().ok());
  ASSERT_TRUE(e2->Flush().ok());
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  ASSERT_TRUE(base::Eventually([&] { return gauges().flushSpillGauge.load() == 2; }));
  // Both written before the next period starts.
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == Record(*e1) + Record(*e2); }));
  EXPECT_TRUE(base::Eventually([&] { return agent_.connections() == 2 + c.reconnects; }));
  bool found = false;
  for (const auto& m : log_->Messages("error")) found |= m.rfind(c.error, 0) == 0;
  EXPECT_TRUE(found);
  // Either failure marks the sender down: its empty batch on the next tick finds the agent
  // answering again, and the spill task reads back on its tick once no sender is down.
  const auto appends = [&] {
    std::vector<flume_agent::Call> out;
    for (auto& call : agent_.Calls())
      if (call.method == "append") out.push_back(std::move(call));
    return out;
  };
  for (int tick = 0; tick < 3 && appends().size() < 2; ++tick) {
    Tick();
    (void)base::Eventually([&] { return appends().size() >= 2; }, 2s);
  }
  const auto calls = appends();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].events[0].headers.at("r.k"), SidOf(2));
  EXPECT_EQ(calls[1].events[0].headers.at("r.k"), SidOf(1));
  EXPECT_EQ(calls[1].events[0].headers.count("flush.ts"), 0u);
  std::size_t probes = 0;  // besides: the one batch
  for (const auto& call : agent_.Calls())
    probes += call.method == "appendBatch" && call.events.empty() ? 1 : 0;
  EXPECT_GE(probes, 1u);
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZandleRefusedBatchTest,
    ::testing::Values(
        RefusedCase{Reply::kFailed, 0,
                    "zandle - send 2 events to flume failed : <nil>, will try again later - 0"},
        RefusedCase{Reply::kCloseMidReply, 1, "zandle - append batch error : "}),
    [](const auto& info) { return std::string(flume_agent::ReplyName(info.param.reply)); });

// A failed store spills the event with its media as they were, and still sends it; the read-back
// stores the media again from those bytes.
TEST_F(ZandleDeliveryTest, FailedStoreSpillsTheEventAsItWasAndStillSendsIt) {
  Start(1);
  Gateway().FailPut(1, "region offline");
  auto ev = Event(7);
  ev->Media("m", "audio", "h", SharedBytes::Copy("pcm-bytes"));
  const std::string unstored = Body(*ev);
  ASSERT_TRUE(ev->Flush().ok());
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  EXPECT_EQ(agent_.Calls()[0].events.size(), 1u);
  EXPECT_EQ(gauges().flushSpillGauge.load(), 1);
  bool logged = false;
  for (const auto& m : log_->Messages("error"))
    logged |= m.find("hbase/oss error with") != std::string::npos &&
              m.find("region offline") != std::string::npos &&
              m.find(", will check spill") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(base::Eventually([&] { return !SpillBytes().empty(); }));
  EXPECT_EQ(SpillBytes().substr(0, unstored.size()), unstored);
  const auto puts_before = Gateway().puts().size();
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(2));
  const auto puts = Gateway().puts();
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back().value, "h\npcm-bytes");  // the medium itself, not its length
}

// The store each event's media go to, seen from the HBase gateway and the object store.
TEST_F(ZandleDeliveryTest, MediaGoWhereTheirTagAndAgeSay) {
  const char* dir = std::getenv("S3RVER_DIR");
  ASSERT_NE(dir, nullptr) << "run through ctest";
  std::string port;
  std::ifstream(std::filesystem::path(dir) / "port") >> port;
  const std::string endpoint = "127.0.0.1:" + port;
  ASSERT_TRUE(InitS3Info("S3RVER", "S3RVER", endpoint).ok());
  auto reader = s3::S3Client::Make({"S3RVER", "S3RVER", endpoint});
  ASSERT_TRUE(reader.ok());
  auto object = [&](const std::string& key) {
    const std::string path = dir_.string() + "_object";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const bool ok = (*reader)->Download(testing::kTable, key, fd).ok();
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path);
    return ok ? ss.str() : std::string("<none>");
  };
  Start(1);
  const std::string medium(3 << 20, 'm');  // 3 MiB
  const auto sid_time = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    int sid;
    bool olvex;
    bool old;
    const char* want;  // "hbase", "s3" or "batch"
  } cases[] = {
      {901, true, false, "hbase"},
      {902, true, true, "s3"},
      {903, false, false, "batch"},
      {904, false, true, "batch"},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    clock_.SetWall(sid_time + (c.old ? std::chrono::hours(48) : std::chrono::hours(1)));
    auto ev = Event(c.sid);
    if (c.olvex) ev->Tag({"source", "olvex"});
    ev->Media("m", "audio", "h", SharedBytes::Copy(medium));
    const auto puts = Gateway().puts().size();
    ASSERT_TRUE(ev->Flush().ok());
    Tick();
    ASSERT_TRUE(agent_.WaitForCalls(++calls));
    const std::string want(c.want);
    EXPECT_EQ(Gateway().puts().size(), puts + (want == "hbase" ? 1 : 0));
    const std::string stored = object(SidOf(c.sid));
    if (want == "hbase") {
      EXPECT_EQ(Gateway().puts().back().value, "h\n" + medium);
      EXPECT_EQ(stored, "<none>");
    } else if (want == "s3") {
      EXPECT_EQ(stored, "h\n" + medium);
    } else {
      EXPECT_EQ(stored.rfind("ZANDLE_MULTI_MEDIA_DISPATCH_HEADER\n", 0), 0u);
    }
    // Stored media leave only their length in the event that is sent.
    const auto sent = Deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(agent_.Events().back().body.data()),
                  agent_.Events().back().body.size()));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->Medias.at(0)->Data.view(), std::to_string(medium.size()));
  }
}

// The object store behind a stand-in that makes its answers slow; a session with short bounds.
class ZandleSlowStoreTest : public ZandleDeliveryTest {
 protected:
  void SetUp() override {
    ZandleDeliveryTest::SetUp();
    ASSERT_NE(S3rverPort(), 0) << "run through ctest";
    proxy_ = std::make_unique<slow_proxy::SlowProxy>("127.0.0.1", S3rverPort());
    ASSERT_TRUE(proxy_->Start().ok());
    s3::S3Client::Options o{"S3RVER", "S3RVER", proxy_->endpoint()};
    o.connect_timeout = 200ms;  // whole requests then end within about a second
    ASSERT_TRUE(InitS3Session(o).ok());
    // Recent sessions: events without media go to HBase, two media to the object store.
    clock_.SetWall(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::hours(1));
  }
  void TearDown() override {
    delivery_.reset();
    proxy_.reset();
    ZandleDeliveryTest::TearDown();
  }
  std::shared_ptr<EventData> WithTwoMedia(int n) {
    auto ev = Event(n);
    ev->Media("a", "audio", "h", SharedBytes::Copy("first"));
    ev->Media("b", "audio", "h", SharedBytes::Copy("second"));
    return ev;
  }
  std::unique_ptr<slow_proxy::SlowProxy> proxy_;
};

TEST_F(ZandleSlowStoreTest, TricklingStoreFailsTheUploadAndTheOtherEventsGoOn) {
  proxy_->SetMode(slow_proxy::Mode::kTrickle, 50ms);
  Start(1);
  auto slow = WithTwoMedia(1);
  const std::string unstored = Record(*slow);
  ASSERT_TRUE(slow->Flush().ok());
  ASSERT_TRUE(Event(2)->Flush().ok());
  ASSERT_TRUE(Event(3)->Flush().ok());
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(1));
  EXPECT_EQ(Sids(), (std::vector<std::string>{SidOf(1), SidOf(2), SidOf(3)}));
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == unstored; }));
  EXPECT_EQ(gauges().flushSpillGauge.load(), 1);
  bool logged = false;
  for (const auto& m : log_->Messages("error"))
    logged |= m.rfind("zandle - hbase/oss error with upload event to s3 failed with : ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(ZandleSlowStoreTest, StopIsBoundedWhileAStoreStallsAndSpillsTheQueuedEvents) {
  proxy_->SetMode(slow_proxy::Mode::kStall);
  Start(1, -1, 50ms);
  auto stalled = WithTwoMedia(1);
  const std::string held = Record(*stalled);  // as flushed, media and all
  ASSERT_TRUE(stalled->Flush().ok());
  Tick();
  ASSERT_TRUE(proxy_->WaitForHeld(1));  // the sender is inside the upload
  std::string queued;
  for (int i = 2; i <= 3; ++i) {
    auto ev = Event(i);
    queued += Record(*ev);
    ASSERT_TRUE(ev->Flush().ok());
  }
  delivery_->Stop();  // returns while the upload still hangs
  EXPECT_EQ(SpillBytes(), held + queued);
  EXPECT_TRUE(Logged(*log_, "error",
                     "zandle - 1 senders still busy after 50 ms at stop, 1 held and 2 queued "
                     "events spilled, 0 dropped"));
}

// A sender inside a send that the agent never answers at the stop: the send is cut after the
// grace, the batch it holds and the events queued behind it go to the spill file, and a later
// start sends them.
TEST_F(ZandleDeliveryTest, StopWritesTheBatchOfAStuckSenderToTheSpillFile) {
  agent_.Script({Reply::kStall});
  Configure([](Settings& s) { s.BatchSize = 2; });
  Start(1);  // the send is cut after the grace, well within the bound
  std::string held, queued;
  for (int i = 1; i <= 4; ++i) {
    auto ev = Event(i);
    (i <= 2 ? held : queued) += Record(*ev);
    ASSERT_TRUE(ev->Flush().ok());
    if (i == 2) {
      ASSERT_TRUE(agent_.WaitForCalls(1));  // the batch of two is in the agent's hands
    }
  }
  delivery_->Stop();
  EXPECT_EQ(SpillBytes(), held + queued);
  bool cut = false;
  for (const auto& m : log_->Messages("error")) {
    cut |= m.rfind("zandle - append batch error : ", 0) == 0;
    EXPECT_EQ(m.find("still busy"), std::string::npos) << m;  // nothing had to be taken over
  }
  EXPECT_TRUE(cut);
  agent_.ReleaseStalls();
  delivery_.reset();  // the sender's send fails now; it spills nothing twice
  EXPECT_EQ(SpillBytes(), held + queued);

  Start(0);  // a later start on the same directory
  Tick();
  ASSERT_TRUE(agent_.WaitForCalls(5));
  EXPECT_EQ(Sids(),
            (std::vector<std::string>{SidOf(1), SidOf(2), SidOf(4), SidOf(3), SidOf(2), SidOf(1)}));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
}

// An agent that accepts and never answers: Flush passes over a sender whose send has waited a
// second, the batch that waited its send time-out goes to the spill file at once, and while the
// agent stays silent nothing waits in memory. Once it answers again (the sender's empty batch
// finds out) every event arrives from the spill file, none twice, and new events flow again.
TEST_F(ZandleDeliveryTest, StalledAgentHoldsNothingAndGetsEveryEventOnce) {
  agent_.SetDefault(Reply::kStall);
  Configure([](Settings& s) { s.BatchSize = 2; });
  Delivery::Options o;
  o.consumer_num = 1;
  o.flume_timeout = 2s;
  StartWith(o);
  std::string first, spilled;
  std::vector<std::shared_ptr<EventData>> events;
  for (int i = 1; i <= 6; ++i) events.push_back(Event(i));
  ASSERT_TRUE(events[0]->Flush().ok());
  ASSERT_TRUE(events[1]->Flush().ok());
  ASSERT_TRUE(agent_.WaitForCalls(1));   // the batch of two waits for an answer
  Advance(1s);                           // the send has waited a second
  ASSERT_TRUE(events[2]->Flush().ok());  // passed over: straight to the spill file
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == Record(*events[2]); }));
  EXPECT_EQ(delivery_->queues().senders[0]->size(), 0u);
  // The send's time-out: the batch goes to the spill file; later events do not wait in memory.
  const std::string three = Record(*events[2]) + Record(*events[0]) + Record(*events[1]);
  ASSERT_TRUE(base::Eventually([&] { return SpillBytes() == three; }));
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(events[i]->Flush().ok());
  ASSERT_TRUE(base::Eventually(
      [&] { return SpillBytes() == three + Record(*events[3]) + Record(*events[4]); }));
  EXPECT_EQ(agent_.Calls().size(), 1u);
  EXPECT_EQ(delivery_->queues().senders[0]->size(), 0u);

  agent_.SetDefault(Reply::kOk);
  agent_.ReleaseStalls();
  const auto delivered = [&] {
    std::multiset<std::string> sids;
    for (const auto& call : agent_.Calls()) {
      if (call.reply != Reply::kOk) continue;
      for (const auto& e : call.events) sids.insert(e.headers.at("r.k"));
    }
    return sids;
  };
  std::multiset<std::string> want;
  for (int i = 1; i <= 5; ++i) want.insert(SidOf(i));
  for (int tick = 0; tick < 4 && delivered() != want; ++tick) {
    Tick();  // the sender asks the agent; then the spill task reads back
    (void)base::Eventually([&] { return delivered() == want; }, 2s);
  }
  EXPECT_EQ(delivered(), want);
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
  ASSERT_TRUE(events[5]->Flush().ok());  // taken by the sender again
  Tick();
  want.insert(SidOf(6));
  EXPECT_TRUE(base::Eventually([&] { return delivered() == want; }));
}

// An agent that answers errors, then OK, under a trickle of one event per period: the refused
// batch marks the sender down (what follows goes to the spill file), its empty batch on each
// tick asks again, and once the agent says OK the sender takes the next event at once and sends
// it on the next tick; the spill file comes back while the trickle goes on. Every event arrives
// once.
TEST_F(ZandleDeliveryTest, SenderOpensAgainAfterErrorsUnderATrickle) {
  agent_.SetDefault(Reply::kError);
  Start(1);
  const auto delivered = [&] {
    std::multiset<std::string> sids;
    for (const auto& call : agent_.Calls()) {
      if (call.reply != Reply::kOk) continue;
      for (const auto& e : call.events) sids.insert(e.headers.at("r.k"));
    }
    return sids;
  };
  int n = 0;
  for (; n < 4; ++n) {  // the agent refuses
    ASSERT_TRUE(Event(n)->Flush().ok());
    Tick();
  }
  ASSERT_TRUE(base::Eventually([&] { return gauges().flushSpillGauge.load() == 4; }));
  EXPECT_TRUE(delivered().empty());

  agent_.SetDefault(Reply::kOk);
  Tick();  // the sender's empty batch finds the agent answering OK
  ASSERT_TRUE(base::Eventually([&] { return delivery_->queues().gates[0]->load() == 0; }));
  std::multiset<std::string> want;
  for (int i = 0; i < n; ++i) want.insert(SidOf(i));
  for (int later = 0; later < 4; ++later, ++n) {
    auto ev = Event(n);
    ASSERT_TRUE(ev->Flush().ok());
    want.insert(SidOf(n));
    Tick();
    ASSERT_TRUE(base::Eventually([&] { return delivered().count(SidOf(n)) == 1; }))
        << "event " << n << " not sent on the next tick";
  }
  EXPECT_TRUE(base::Eventually([&] { return delivered() == want; }));
  EXPECT_TRUE(base::Eventually([&] { return SpillBytes().empty(); }));
  EXPECT_EQ(gauges().flushSpillGauge.load(), 4);
}

TEST_F(ZandleDeliveryTest, RepeatedFailureLinesAreCountedNotRepeated) {
  for (int i = 0; i < 50; ++i) errorfCounted("flume client not open, now reset it - %d", 0);
  clock_.Advance(10s);
  errorfCounted("flume client not open, now reset it - %d", 1);
  errorfCounted("flume client not open, now reset it - %d", 2);
  ClearRepeats();  // a connection works again
  EXPECT_EQ(
      log_->Messages("error"),
      (std::vector<std::string>{
          "zandle - flume client not open, now reset it - 0",
          "zandle - 49 more lines like \"flume client not open, now reset it - %d\" left out",
          "zandle - flume client not open, now reset it - 1",
          "zandle - 1 more lines like \"flume client not open, now reset it - %d\" left out"}));
  EXPECT_EQ(RuntimeErrorInterpolation(), "zandle - flume client not open, now reset it - 2");
}

TEST_F(ZandleDeliveryTest, StopSendsEverySenderList) {
  Configure([](Settings& s) { s.BatchSize = 1000; });
  Start(4);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  delivery_->Stop();  // no tick came: the lists leave while the senders drain
  EXPECT_EQ(agent_.Events().size(), 40u);
  delivery_->Stop();  // a second stop returns at once
}

TEST_F(ZandleDeliveryTest, StopSpillsWhatTheAgentRefuses) {
  agent_.Refuse(true);
  Start(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  delivery_->Stop();
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += Record(*Event(i));
  EXPECT_EQ(SpillBytes().size(), expected.size());  // all five wait in the file
}

TEST_F(ZandleDeliveryTest, StopAfterAFailedStoreSpillsTheRestUnstored) {
  Start(1);
  Gateway().FailPut(1, "region offline");
  const auto puts = Gateway().puts().size();
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    auto ev = Event(i);
    ev->Media("m", "audio", "h", SharedBytes::Copy("bytes-" + std::to_string(i)));
    expected += Record(*ev);
    ASSERT_TRUE(ev->Flush().ok());
  }
  delivery_->Stop();
  EXPECT_EQ(Gateway().puts().size(), puts + 1);           // only the put that failed
  EXPECT_EQ(Sids(), std::vector<std::string>{SidOf(0)});  // still sent after its failed store
  EXPECT_EQ(SpillBytes(), expected);                      // all three with their media as flushed
}

TEST_F(ZandleDeliveryTest, EmptyAddressUsesTheLocalAgentForSendersOnly) {
  Configure([](Settings& s) { s.SpillDir = ""; });
  Delivery d({"", "", 2});
  EXPECT_EQ(d.queues().spill, nullptr);
  EXPECT_EQ(d.queues().senders.size(), 2u);
  EXPECT_TRUE(
      Logged(*log_, "info", "zandle - no flume agent address provided, will use default - 0"));
  EXPECT_TRUE(
      Logged(*log_, "info", "zandle - no flume agent address provided, will use default - 1"));
  EXPECT_TRUE(Logged(*log_, "error", "zandle - unvalid spill dir : "));
  // What Delivery got: the spill task does not start without a folder.
  base::WaitGroup wg;
  EXPECT_EQ(SpillTask::Start("", "", -1, &wg).status().text(), "unvalid spiil dir : ");
}

TEST_F(ZandleDeliveryTest, FiniBeforeInitReturnsAtOnce) { Fini(); }

TEST_F(ZandleDeliveryTest, InitOnceThenFini) {
  const std::string dump = (dir_ / "dump" / "deep").string();
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = dump;
  });
  ASSERT_TRUE(Init("127.0.0.1", agent_.port_text(), 2, "key", "secret", "http://127.0.0.1:1",
                   Gateway().address())
                  .ok());
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(ZkHosts(), Gateway().address());
  EXPECT_EQ(ConsumerClientNum(), 2);
  EXPECT_TRUE(Init("x", "1", 9, "", "", "", "").ok());
  EXPECT_TRUE(Logged(*log_, "info", "zandle - already init vrindle, ignore this operation"));
  EXPECT_EQ(CurrentQueues()->senders.size(), 2u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Event(i)->Flush().ok());
  Fini();
  EXPECT_EQ(agent_.Events().size(), 6u);
  Fini();
  // The status report outlives Fini and reports to the agent given to Init.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(agent_.WaitForEvents(7));
  const auto calls = agent_.Calls();
  EXPECT_EQ(calls.back().method, "append");
  EXPECT_EQ(calls.back().events.at(0).headers.at("s.n"), "sdk-herder");
  TEST_StopStatusReport();  // it sleeps on this test's clock
}

TEST_F(ZandleDeliveryTest, InitReturnsTheDumpDirError) {
  const std::string file = dir_.parent_path() / "plain_file";  // in the case's own folder
  { std::ofstream(file) << "x"; }
  Configure([&](Settings& s) {
    s.DumpEnable = true;
    s.DumpDir = file + "/event";
  });
  const auto st = Init("127.0.0.1", agent_.port_text(), 1, "", "", "", Gateway().address());
  std::filesystem::remove(file);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "mkdir " + file + ": Not a directory");
  EXPECT_TRUE(Logged(*log_, "error", "zandle - mkdir dumpdir err : " + st.text()));
  EXPECT_TRUE(CurrentQueues()->senders.empty());
}

}  // namespace
}  // namespace korrin::zandle
