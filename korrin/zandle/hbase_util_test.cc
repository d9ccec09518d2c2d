/*
 * Runs the media writer, the shared client and its check task against a local gateway peer that
 * records puts and can be told to delay, fail or break its replies. The fixture gives each test a
 * fresh gateway with the sid's hourly table, and most tests build their own hub on it. The test of
 * the process-wide client needs a gateway that outlives it instead, because that client keeps its
 * first address. Timing tests rely on the order of the delays and deadlines they set, so those
 * numbers must be changed together.
 */
#include "korrin/zandle/hbase_util.h"

#include <gtest/gtest.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <thread>

#include "base/eventually.h"
#include "korrin/internal/flume/thrift_output_testing.h"
#include "korrin/zandle/avro.h"
#include "korrin/zandle/hbase/Hbase.h"
#include "korrin/zandle/test_support.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace korrin::zandle {
namespace {

using testing::kSid;
using namespace std::chrono_literals;

constexpr char kTable[] = "zandle-2023-11-14-22";  // the hour of kSid in UTC
const std::string kRow = "28fec2c6" + kSid;        // md5(kSid) begins 28fec2c6

class ZandleHbaseTest : public testing::ZandleTest {
 protected:
  void SetUp() override {
    ZandleTest::SetUp();
    gateway_.CreateTable(kTable, "r");
    Configure([](Settings& s) { s.LingerSec = 1; });  // puts time out after 2 s
    // The gauge belongs to the process, so it is zeroed for the exact counts below.
    gauges().consumerHBaseSendGauge = 0;
  }
  // The hub's check task is not started, so only puts made by the test itself reach the gateway.
  std::unique_ptr<HbaseHub> Hub(std::string address = "") {
    return std::make_unique<HbaseHub>(
        HbaseClient::Options{address.empty() ? gateway_.address() : address, 100, 2},
        HbaseHub::Options{});
  }
  // Medium i holds 3200 + i bytes of its own letter, so size and content both tell the media
  // apart: 3200 of 'a', 3201 of 'b', 3202 of 'c'. Medium 1 has an empty header to cover that case.
  static std::shared_ptr<EventData> WithMedia(int n) {
    auto ev = newEvent(1, kSid);
    for (int i = 0; i < n; ++i) {
      ev->Media("k" + std::to_string(i), "audio", i == 1 ? "" : "h" + std::to_string(i),
                SharedBytes::Copy(std::string(3200 + i, static_cast<char>('a' + i))));
    }
    return ev;
  }
  peers::HbaseGateway gateway_;
};

TEST_F(ZandleHbaseTest, NamesOfTheSid) {
  EXPECT_EQ(ParseSidTs2SaveName(kSid), kTable);
  // Building a row key does not touch the hub, so null will do.
  hbaseUtil util(nullptr);
  EXPECT_EQ(util.RowKey(kSid), kRow);
  EXPECT_EQ(util.RowKey(kSid), kRow);  // the reused hasher starts afresh
}

TEST_F(ZandleHbaseTest, EachMediumIsOnePutAndLeavesItsLength) {
  auto hub = Hub();
  hbaseUtil util(hub.get());
  auto ev = WithMedia(2);
  ASSERT_TRUE(util.UploadMedia(*ev).ok());
  const auto puts = gateway_.puts();
  ASSERT_EQ(puts.size(), 2u);
  for (std::size_t i = 0; i < puts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(puts[i].table, kTable);
    EXPECT_EQ(puts[i].row, kRow);
    EXPECT_EQ(puts[i].column, "r:a");
    EXPECT_FALSE(puts[i].isDelete);
    EXPECT_TRUE(puts[i].writeToWAL);
    EXPECT_EQ(puts[i].mutations, 1u);
    EXPECT_EQ(puts[i].attributes, 0u);
  }
  // The cell holds 3203 bytes here: two of header, the line feed and 3200 of data.
  EXPECT_EQ(puts[0].value, "h0\n" + std::string(3200, 'a'));
  EXPECT_EQ(puts[1].value, "\n" + std::string(3201, 'b'));  // an empty header
  // Both media share one cell: the second put is its newest version.
  EXPECT_EQ(gateway_.Versions(kTable, kRow, "r:a"),
            (std::vector<std::string>{puts[1].value, puts[0].value}));
  {  // what a reader of the gateway gets back
    namespace at = apache::thrift;
    // Reads back over a separate plain connection, independent of the client under test.
    auto socket = std::make_shared<at::transport::TSocket>("127.0.0.1", gateway_.port());
    auto transport = std::make_shared<at::transport::TBufferedTransport>(socket);
    hbase_thrift::HbaseClient reader(std::make_shared<at::protocol::TBinaryProtocol>(transport));
    transport->open();
    std::vector<hbase_thrift::TCell> cells;
    // Asks for up to 5 versions, so getting 2 shows that no further put reached the cell. The
    // newest comes first.
    reader.getVer(cells, kTable, kRow, "r:a", 5, {});
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].value, puts[1].value);
    EXPECT_EQ(cells[1].value, puts[0].value);
    transport->close();
  }
  // The text counts the data alone, 3200 and not the 3203 bytes stored.
  EXPECT_EQ(ev->Medias[0]->Data.view(), "3200");
  EXPECT_EQ(ev->Medias[1]->Data.view(), "3201");
  EXPECT_EQ(gauges().consumerHBaseSendGauge, 2);
}

TEST_F(ZandleHbaseTest, FailedSecondPutOfThreeStopsThere) {
  auto hub = Hub();
  hbaseUtil util(hub.get());
  auto ev = WithMedia(3);
  // Counts from the next put: the first succeeds and the second gets the gateway's error.
  gateway_.FailPut(2, "region is offline");
  const base::Status st = util.UploadMedia(*ev);
  EXPECT_EQ(st.text(), "error with hbase put : region is offline");
  EXPECT_EQ(log_->Messages("error"),
            std::vector<std::string>{"zandle - error with hbase put : region is offline"});
  // Only the stored medium was replaced by its length. The second still has its bytes, and the
  // third was not sent.
  EXPECT_EQ(ev->Medias[0]->Data.view(), "3200");
  EXPECT_EQ(ev->Medias[1]->Data.size(), 3201u);
  EXPECT_EQ(ev->Medias[2]->Data.size(), 3202u);
  // The gateway records the refused put too, so two are seen while the gauge stands at 1.
  EXPECT_EQ(gateway_.puts().size(), 2u);
  EXPECT_EQ(gauges().consumerHBaseSendGauge, 1);
}

TEST_F(ZandleHbaseTest, ErrorsBeforeAnyPut) {
  auto hub = Hub();
  struct Case {
    HbaseHub* hub;
    std::string sid;
    int media;
    const char* error;  // "" for success
    const char* logged;
  };
  // Cut to 31 characters, the sid no longer yields a table name.
  const std::string bad = kSid.substr(0, 31);
  const Case cases[] = {
      {nullptr, kSid, 1, "hbase client is not init well",
       "zandle - hbase client is not init well."},
      {hub.get(), bad, 1, "", ""},
      {hub.get(), kSid, 0, "", ""},  // nothing to write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + "/" + std::to_string(c.media));
    Reset();
    hbaseUtil util(c.hub);
    auto ev = WithMedia(c.media);
    ev->Sid = c.sid;
    const base::Status st = util.UploadMedia(*ev);
    // This case leaves its expected texts empty in the table, because they are built from the
    // shortened sid here.
    if (c.sid == bad) {
      EXPECT_EQ(st.text(), "parse event sid error : invalid sid : " + bad);
      EXPECT_EQ(RuntimeErrorInterpolation(),
                "zandle - parse event sid error : invalid sid : " + bad);
    } else if (*c.error) {
      EXPECT_EQ(st.text(), c.error);
      EXPECT_EQ(log_->Messages("error"), std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
  // Neither the failing cases nor the event without media may reach the gateway.
  EXPECT_TRUE(gateway_.puts().empty());
}

TEST_F(ZandleHbaseTest, BrokenGatewaysFailThePutWithinItsDeadline) {
  struct Case {
    const char* name;
    peers::HbaseGateway::Mode mode;
    std::chrono::milliseconds delay;
    const char* contains;
  };
  // The 4000 ms delay outlasts the 2 s that a LingerSec of 1 allows. An empty text to look for
  // matches any error, as the wording of the other two failures is left open.
  const Case cases[] = {
      {"stalls", peers::HbaseGateway::Mode::kNormal, 4000ms, "deadline exceeded"},
      {"closes", peers::HbaseGateway::Mode::kCloseBeforeReply, 0ms, ""},
      {"garbage", peers::HbaseGateway::Mode::kGarbage, 0ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub per case starts with an empty pool, so no connection is carried over from the case
    // before.
    auto hub = Hub();
    hbaseUtil util(hub.get());
    gateway_.SetMode(c.mode);
    gateway_.SetDelay(c.delay);
    auto ev = WithMedia(1);
    const base::Status st = util.UploadMedia(*ev);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text().rfind("error with hbase put : ", 0), 0u) << st.text();
    EXPECT_NE(st.text().find(c.contains), std::string::npos) << st.text();
    // The failed medium still has its data, which the second upload below sends again.
    EXPECT_EQ(ev->Medias[0]->Data.size(), 3200u);
    gateway_.SetMode(peers::HbaseGateway::Mode::kNormal);
    gateway_.SetDelay(0ms);
    // The client recovers on a new connection.
    EXPECT_TRUE(util.UploadMedia(*ev).ok());
  }
  // Nobody listens: refused at once.
  std::string closed_address;
  {
    // Destroyed at the end of the block, which leaves an address that was valid a moment ago.
    peers::HbaseGateway gone;
    closed_address = gone.address();
  }
  auto hub = Hub(closed_address);
  hbaseUtil util(hub.get());
  EXPECT_FALSE(util.UploadMedia(*WithMedia(1)).ok());
  // Building the hub succeeds even with this port. The error appears with the first put.
  auto bad = Hub("127.0.0.1:notaport");
  hbaseUtil bad_util(bad.get());
  EXPECT_EQ(bad_util.UploadMedia(*WithMedia(1)).text(),
            "error with hbase put : invalid gateway address 127.0.0.1:notaport");
}

TEST_F(ZandleHbaseTest, ConcurrentPutsOnTheSharedClient) {
  auto hub = Hub();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      // Each thread has its own writer, since the hasher and buffer inside are unlocked. Only the
      // hub's client is shared.
      hbaseUtil util(hub.get());
      for (int i = 0; i < 20; ++i) {
        if (!util.UploadMedia(*WithMedia(2)).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 20 events of 2 media each make 160 puts.
  EXPECT_EQ(gateway_.puts().size(), 160u);
  EXPECT_EQ(gauges().consumerHBaseSendGauge, 160);
}

// The shared client is made once per process, with the address of the first run: its gateway is
// one for the whole program (never destroyed, as the client may still reach it at exit).
TEST_F(ZandleHbaseTest, SharedClientIsMadeOnceWithItsSettings) {
  static peers::HbaseGateway* const shared_gateway = [] {
    auto* g = new peers::HbaseGateway;
    g->CreateTable(kTable, "r");
    return g;
  }();
  SetZkHosts(shared_gateway->address());
  // Halving rounds down: 5 senders give 2, and a single one gives 0.
  for (const auto& [senders, queue] : {std::pair{4, 2}, {1, 0}, {5, 2}}) {
    SetConsumerClientNum(senders);
    const auto o = SharedHbaseOptions();
    EXPECT_EQ(o.zk_hosts, shared_gateway->address());
    EXPECT_EQ(o.flush_interval_ms, 100);
    EXPECT_EQ(o.rpc_queue_size, queue) << senders;
  }
  SetConsumerClientNum(4);
  // The media puts of kSid a gateway has seen (the shared check task puts elsewhere).
  auto media_puts = [](const peers::HbaseGateway& g) {
    const auto puts = g.puts();
    return std::count_if(puts.begin(), puts.end(), [](const auto& p) { return p.row == kRow; });
  };
  // Results are compared with this count, because the gateway keeps the puts of earlier runs in
  // the same process.
  const auto before = media_puts(*shared_gateway);
  std::vector<std::thread> callers;
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own element.
  std::vector<std::unique_ptr<hbaseUtil>> utils(8);
  for (auto& u : utils) callers.emplace_back([&u] { u = NewHbaseUtil(); });
  for (auto& t : callers) t.join();
  for (auto& u : utils) {
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->UploadMedia(*WithMedia(1)).ok());
  }
  EXPECT_EQ(media_puts(*shared_gateway), before + 8);
  // A later call with other settings gets the same client: its puts reach the first gateway.
  struct Restore {
    std::string zk_hosts;
    // Puts the address and sender count back when the test ends, so that later tests do not
    // inherit the values set below.
    ~Restore() {
      SetZkHosts(zk_hosts);
      SetConsumerClientNum(4);
    }
  } restore{shared_gateway->address()};
  SetZkHosts(gateway_.address());
  SetConsumerClientNum(1);
  EXPECT_TRUE(NewHbaseUtil()->UploadMedia(*WithMedia(1)).ok());
  // Eight puts from the first writers and one from the late caller.
  EXPECT_EQ(media_puts(*shared_gateway), before + 9);
  EXPECT_EQ(media_puts(gateway_), 0);
}

TEST_F(ZandleHbaseTest, CheckTaskRebuildsTheClientOnlyWhenItsPutTimesOut) {
  base::FakeClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(1700000000s));  // 2023-11-14 22:13 UTC
  // The period of 300 s runs on the fake clock, but the 1000 ms deadline of a check put is real
  // time.
  HbaseHub hub({gateway_.address(), 100, 2}, {&clock, 300s, 1000ms});
  gateway_.CreateTable(kTable, "r");
  hub.StartCheckTask();
  // Holding the first client keeps its memory from being reused, so an unequal pointer below does
  // mean a rebuild.
  const auto first = hub.client();
  auto next_round = [&](std::size_t puts_before) {
    // The task must be asleep before the clock moves, or the step could pass before its sleep
    // begins.
    clock.WaitForSleepers(1);
    clock.Advance(300s);
    ASSERT_TRUE(base::Eventually([&] { return gateway_.puts().size() > puts_before; }));
    // The put is visible before CheckOnce returns. Only the next sleep shows that a rebuild, if
    // due, has finished.
    clock.WaitForSleepers(1);  // the round is over
  };
  next_round(0);
  const auto p = gateway_.puts().back();
  EXPECT_EQ(p.table, "zandle-2023-11-14-22");
  EXPECT_EQ(p.row, "zandle-2023-11-14-22");
  EXPECT_EQ(p.column, "r:a");
  EXPECT_EQ(p.value, "hell");
  EXPECT_EQ(hub.client(), first);

  // An error that arrives in time neither replaces the client nor is logged.
  gateway_.FailPut(1, "some other failure");
  next_round(1);
  EXPECT_EQ(hub.client(), first);
  EXPECT_TRUE(log_->entries().empty());

  // Three times the check deadline, so this round's put times out.
  gateway_.SetDelay(3000ms);
  next_round(2);
  EXPECT_NE(hub.client(), first);
  std::vector<std::string> errors;  // the Thrift library's own lines come through lHook too
  for (const auto& e : log_->Messages("error"))
    if (e.rfind("zandle - ", 0) == 0) errors.push_back(e);
  ASSERT_EQ(errors.size(), 1u);
  // Three rounds of 300 s from 22:13 end by 22:28, so the table name keeps its hour.
  EXPECT_EQ(errors[0].rfind("zandle - hbase check put into zandle-2023-11-14-22 failed : ", 0), 0u)
      << errors[0];
  EXPECT_NE(errors[0].find("deadline exceeded"), std::string::npos) << errors[0];

  // The old client is closed; the new one works.
  gateway_.SetDelay(0ms);
  // The gateway answers at once again and the deadline is 1 s ahead, so the refusal comes from the
  // closed client.
  EXPECT_FALSE(first->Put(kTable, "r", "r", "a", "v", std::chrono::steady_clock::now() + 1s).ok());
  hbaseUtil util(&hub);
  EXPECT_TRUE(util.UploadMedia(*WithMedia(1)).ok());
}

TEST_F(ZandleHbaseTest, RebuildWhileWritersPut) {
  HbaseHub hub({gateway_.address(), 100, 2}, {&base::Clock::Real(), 300s, 100ms});
  gateway_.SetDelay(300ms);  // check puts time out; writers' 2 s deadlines do not
  const auto first = hub.client();
  std::atomic<int> ok{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      hbaseUtil util(&hub);
      for (int i = 0; i < 4; ++i) {
        const base::Status st = util.UploadMedia(*WithMedia(1));
        if (st.ok()) {
          ++ok;
        } else {  // in flight on a client that was closed
          EXPECT_EQ(st.text().rfind("error with hbase put : ", 0), 0u) << st.text();
        }
      }
    });
  }
  // Called directly rather than by the task. Each round waits about 100 ms, times out and replaces
  // the client while the writers' puts are in flight.
  for (int i = 0; i < 3; ++i) hub.CheckOnce();
  for (auto& t : writers) t.join();
  EXPECT_NE(hub.client(), first);
  // A rebuild costs a writer at most the one upload it has in flight. With three rebuilds and four
  // uploads, some must succeed, though how many depends on timing.
  EXPECT_GT(ok, 0);
  gateway_.SetDelay(0ms);
  hbaseUtil util(&hub);
  EXPECT_TRUE(util.UploadMedia(*WithMedia(1)).ok());
}

TEST_F(ZandleHbaseTest, GatewayClientLogGoesToTheLibraryLogger) {
  struct Case {
    HookLevel level;
    const char* want_level;  // "" when dropped
    const char* want;
  };
  const Case cases[] = {
      {HookLevel::kPanic, "error", "line"},
      {HookLevel::kFatal, "error", "line"},
      {HookLevel::kError, "error", "line"},
      {HookLevel::kInfo, "info", "zandle - line"},
      {HookLevel::kDebug, "debug", "zandle - line"},
      {HookLevel::kWarning, "", ""},
      {HookLevel::kTrace, "", ""},
  };
  for (const auto& c : cases) {
    Reset();
    lHook(c.level, "line");
    const auto entries = log_->entries();
    // An empty level stands for a dropped entry, so nothing at all may be logged.
    if (*c.want_level == 0) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.want_level);
    EXPECT_EQ(entries[0].message, c.want);
  }
  Reset();
  // The process's repeat limit: an earlier run's lines are not this one's.
  ::korrin::flume::TEST_ResetThriftOutput();
  InstallThriftLogHook();
  ::testing::internal::CaptureStderr();
  // A repeated line passes the process's repeat limit once.
  for (int i = 0; i < 3; ++i) apache::thrift::GlobalOutput("TSocket::open() 100% failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One entry for three equal lines, with the percent sign unchanged and without the library's
  // prefix.
  EXPECT_EQ(log_->Messages("error"), std::vector<std::string>{"TSocket::open() 100% failed"});
  EXPECT_EQ(RuntimeErrorInterpolation(), "TSocket::open() 100% failed");
}

}  // namespace
}  // namespace korrin::zandle
