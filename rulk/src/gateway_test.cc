// The gateway road through the C entry points (linked statically), against one in-process
// stand-in gateway: what reaches the gateway, statuses of every failure, the pool and the
// balancer's handling of them.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "korrin/internal/flume/thrift_output.h"
#include "korrin/internal/flume/thrift_output_testing.h"

#include "rulk/src/hbase_thrift.h"
#include "rulk/src/connection.h"
#include "rulk/src/rulk.h"
#include "rulk/src/rulk_testing.h"
#include "rulk/src/singleton.h"
#include "test/support/peak_rss.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

using halcor::Singleton;
using halcor::rulk::HbaseThrift;
using peers::FullListener;
using peers::HbaseGateway;
using rulk_testing::LogTail;
using rulk_testing::WriteFile;

// A port that refuses connections: bound, never listening.
int DeadPort() {
  static int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin_port));  // fd kept: the port stays taken
  }();
  return port;
}

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rulk_testing::EnterScratchDir("rulk_gateway");
    gateway_ = new HbaseGateway();
  }
  static void TearDownTestSuite() {
    rulk_uninitialize();
    delete gateway_;
  }
  void TearDown() override {
    gateway_->SetMode(HbaseGateway::Mode::kNormal);
    gateway_->SetDelay(std::chrono::milliseconds(0));
  }

  // (Re)starts the library on this configuration; nodes name the default tag "t".
  static void Start(const std::string& nodes, const std::string& extra = "",
                    const std::string& vip_nodes = "") {
    rulk_uninitialize();
    WriteFile("rulk.cfg",
              "[logger]\nlevel = 63\n[rulk]\nservice_name = hbase\nservice_tag = t\n"
              "service_http = 127.0.0.1:1\nasync_workers = 2\n" +
                  extra);
    WriteFile("service.conf", "[hbase]\nt = " + nodes + "\n" +
                                  (vip_nodes.empty() ? "" : "v = " + vip_nodes + "\n"));
    ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  }
  static std::string Gw() { return gateway_->address(); }
  static std::string Dead() { return "127.0.0.1:" + std::to_string(DeadPort()); }

  static HbaseGateway* gateway_;
};
HbaseGateway* GatewayTest::gateway_ = nullptr;

const HbaseKeys kCell{"tbl", "row1", "fam", "qual"};

std::string Get(const HbaseKeys& k, int* status, const char* params = nullptr) {
  void* buf = nullptr;
  int len = -1;
  *status = rulk_get(&k, &buf, &len, params);
  std::string out = buf ? std::string(static_cast<char*>(buf), len) : "<null>";
  if (*status == 0) {
    EXPECT_NE(buf, nullptr);
  } else {
    EXPECT_EQ(len, 0);
  }
  rulk_get_free_buffer(&buf);
  return out;
}

TEST_F(GatewayTest, PutGetDeleteAsTheGatewaySeesThem) {
  Start(Gw());
  gateway_->CreateTable("tbl", "fam");
  const std::string value(1024, 'x');
  ASSERT_EQ(rulk_put(&kCell, value.data(), static_cast<int>(value.size()), 0, nullptr), 0);
  int st;
  EXPECT_EQ(Get(kCell, &st), value);
  EXPECT_EQ(st, 0);
  unsigned len = 7;
  EXPECT_EQ(rulk_length(&kCell, &len, "user.group=default"), 0);
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(rulk_exists(&kCell, nullptr), 0);
  ASSERT_EQ(rulk_delete(&kCell, 1, "a=b"), 0);
  EXPECT_EQ(rulk_exists(&kCell, nullptr), 30102);

  const auto puts = gateway_->puts();
  ASSERT_GE(puts.size(), 2u);
  const auto& w = puts[puts.size() - 2];
  EXPECT_EQ(w.column, "fam:qual");
  EXPECT_FALSE(w.isDelete);
  EXPECT_TRUE(w.writeToWAL);
  EXPECT_EQ(w.value, value);
  const auto& d = puts.back();
  EXPECT_TRUE(d.isDelete);
  EXPECT_TRUE(d.writeToWAL);
  EXPECT_EQ(d.value, "");

  std::vector<HbaseGateway::Call> calls = gateway_->calls();
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    std::string attrs;
    for (const auto& [k, v] : c.attributes) attrs += k + "=" + v + ";";
    seen.push_back(c.method + " " + c.table + " " + c.row + " " + c.columns.at(0) + " " + attrs);
  }
  const std::vector<std::string> tail(seen.end() - 6, seen.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"mutateRow tbl row1 fam:qual hbase.sync=true;",
                                      "getRowWithColumns tbl row1 fam:qual ",
                                      "getRowWithColumns tbl row1 fam:qual user.group=default;",
                                      "getRowWithColumns tbl row1 fam:qual ",
                                      "mutateRow tbl row1 fam:qual a=b;hbase.sync=false;",
                                      "getRowWithColumns tbl row1 fam:qual "}));
}

TEST_F(GatewayTest, EmptyValueAndTimeStamp) {
  Start(Gw());
  gateway_->SetCell("tbl", "empty", "fam:qual", "", 1700000000000);
  const HbaseKeys k{"tbl", "empty", "fam", "qual"};
  void* buf = nullptr;
  int len = -1;
  ASSERT_EQ(rulk_get(&k, &buf, &len, nullptr), 0);
  EXPECT_EQ(len, 0);
  EXPECT_NE(buf, nullptr);  // a buffer to give back
  rulk_get_free_buffer(&buf);
  EXPECT_EQ(buf, nullptr);

  LogTail log;
  int64_t ts = 0;
  ASSERT_EQ(rulk_modify_time(&k, &ts, nullptr), 0);
  EXPECT_EQ(ts, 1700000000000);
  EXPECT_NE(log.Take().find("rulk_modify_time | get modify time from hbase success, timestamp: "
                            "1700000000000, date time: 2023-Nov-15 06:13:20."),
            std::string::npos);
  const HbaseKeys missing{"tbl", "nothing", "fam", "qual"};
  ts = 5;
  EXPECT_EQ(rulk_modify_time(&missing, &ts, nullptr), 30102);
  EXPECT_EQ(ts, 5);  // written only on success
}

TEST_F(GatewayTest, CallsShareOnePooledConnection) {
  Start(Gw());
  gateway_->SetCell("tbl", "r", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "r", "fam", "qual"};
  const HbaseKeys miss{"tbl", "none", "fam", "qual"};
  int st;
  Get(k, &st);
  const int before = gateway_->accepts();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(k, &st), "v");
    EXPECT_EQ(Get(miss, &st), "<null>");  // a miss keeps the connection too
    EXPECT_EQ(st, 30102);
  }
  EXPECT_EQ(gateway_->accepts(), before);
}

TEST_F(GatewayTest, ConcurrentCallsAllRun) {
  Start(Gw());
  gateway_->SetCell("tbl", "c", "fam:qual", "v", 1);
  gateway_->SetDelay(std::chrono::milliseconds(50));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 60; ++i) {
    threads.emplace_back([&] {
      const HbaseKeys k{"tbl", "c", "fam", "qual"};
      int st;
      if (Get(k, &st) == "v") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
}

// Connections given back after a success are kept up to the pool's max size and handed out
// again before a new one is made.
TEST_F(GatewayTest, PoolKeepsAtMostItsMaxSize) {
  halcor::rulk::TConnectionPool pool(3);
  const int port = gateway_->port();
  std::vector<std::shared_ptr<halcor::rulk::TConnection>> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(pool.get_conn("127.0.0.1", port));  // none idle: each one new
    ASSERT_NE(made.back(), nullptr);
    made.back()->set_timeouts(500, 1000, 1000);
    ASSERT_EQ(made.back()->open(), 0);
  }
  for (const auto& c : made) pool.release_conn(c, 0);
  std::set<halcor::rulk::TConnection*> again;
  for (int i = 0; i < 3; ++i) {
    const auto c = pool.get_conn("127.0.0.1", port);
    EXPECT_NE(std::find(made.begin(), made.end(), c), made.end()) << i;
    again.insert(c.get());
  }
  EXPECT_EQ(again.size(), 3u);
  const auto next = pool.get_conn("127.0.0.1", port);  // the fourth was not kept
  EXPECT_EQ(std::find(made.begin(), made.end(), next), made.end());
}

TEST_F(GatewayTest, FailuresBecomeStatuses) {
  Start(Gw());
  const HbaseKeys k{"tbl", "f", "fam", "qual"};
  gateway_->SetCell("tbl", "f", "fam:qual", "v", 1);
  int st;
  LogTail log;
  gateway_->FailGet(1, "boom");
  Get(k, &st);
  EXPECT_EQ(st, 30001);
  const std::string want =
      "HbaseThrift::hbase_get | rpc to server " + Gw() + ", error: boom | 30001.";
  EXPECT_NE(log.Take().find(want), std::string::npos) << want;

  const HbaseKeys miss{"tbl", "r", "f", "q"};
  Get(miss, &st);
  EXPECT_EQ(st, 30102);
  EXPECT_NE(log.Take().find("HbaseThrift::thrift_get | file not found, row: r, column: f:q. "),
            std::string::npos);

  rulk_timeout(400);  // 200 ms each way
  gateway_->SetDelay(std::chrono::milliseconds(3000));
  Get(k, &st);
  EXPECT_EQ(st, 30114);
  gateway_->SetDelay(std::chrono::milliseconds(0));
  // Broken replies fail at once: a huge announced length allocates nothing of its size.
  for (auto mode : {HbaseGateway::Mode::kGarbage, HbaseGateway::Mode::kCloseBeforeReply,
                    HbaseGateway::Mode::kHugeLength, HbaseGateway::Mode::kCloseMidReply}) {
    gateway_->SetMode(mode);
    Get(k, &st);
    EXPECT_EQ(st, 30001) << static_cast<int>(mode);
    const std::string lines = log.Take();
    if (mode == HbaseGateway::Mode::kHugeLength) {
      EXPECT_NE(lines.find("Exceeded size limit"), std::string::npos) << lines;
    }
  }
  gateway_->SetMode(HbaseGateway::Mode::kNormal);
  EXPECT_EQ(Get(k, &st), "v");  // a fresh connection after those were closed
}

TEST_F(GatewayTest, UnreachableAndMissingEndpoints) {
  int st;
  Start(Dead());
  Get(kCell, &st);
  EXPECT_EQ(st, 30201);
  Start("h,h:p:x,");
  LogTail log;
  Get(kCell, &st);
  EXPECT_EQ(st, 30202);
  EXPECT_NE(log.Take().find("HbaseThrift::handle | invalid endpoint."), std::string::npos);
  Start(Gw(), "conn_max_size = 0\n");
  Get(kCell, &st);
  EXPECT_EQ(st, 35000);
  EXPECT_NE(log.Take().find("HbaseThrift::handle | get a null connection"), std::string::npos);
}

TEST_F(GatewayTest, VipGroupReachesOnlyItsNodes) {
  gateway_->SetCell("tbl", "vip", "fam:qual", "gold", 1);
  const HbaseKeys k{"tbl", "vip", "fam", "qual"};
  int st;
  Start(Dead(), "service_tag_vip = v\n", Gw());
  EXPECT_EQ(Get(k, &st, "user.group=vip"), "gold");
  Get(k, &st, nullptr);
  EXPECT_EQ(st, 30201);
  LogTail log;
  Get(k, &st, "user.group=VIP");
  EXPECT_EQ(st, 30201);
  EXPECT_NE(log.Take().find("HbaseThrift::handle | unknown endpoints group"), std::string::npos);
  // Equal tags: no VIP router, the VIP group shares the default one.
  Start(Gw(), "service_tag_vip = t\n");
  EXPECT_EQ(Get(k, &st, "user.group=vip"), "gold");
}

TEST_F(GatewayTest, GatewayRestartReconnectsInTheSameCall) {
  Start(Gw(), "conn_max_size = 1\n");
  gateway_->SetCell("tbl", "rs", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "rs", "fam", "qual"};
  int st;
  ASSERT_EQ(Get(k, &st), "v");  // one connection pooled
  const int port = gateway_->port();
  delete gateway_;
  gateway_ = new HbaseGateway(port);
  gateway_->SetCell("tbl", "rs", "fam:qual", "again", 1);
  EXPECT_EQ(Get(k, &st), "again");
  EXPECT_EQ(st, 0);
}

TEST_F(GatewayTest, TimeOuts) {
  // The time-outs a call sets on its connection, from its line in the log.
  auto of_a_call = [] {
    LogTail log;
    int st;
    Get(kCell, &st);
    const std::string text = log.Take();
    const std::size_t at = text.find("reset_timeout | ");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  };
  Start(Gw());
  rulk_timeout(1000);
  EXPECT_EQ(of_a_call(),
            "reset_timeout | set connect timeout: 500, send timeout: 500, recv timeout: 500.");
  rulk_timeout(1);  // never 0: that would mean no time-out at all
  EXPECT_EQ(of_a_call(),
            "reset_timeout | set connect timeout: 500, send timeout: 1, recv timeout: 1.");
  // A start sets the configured ones; a 0 there counts as 1.
  Start(Gw(), "[rpc]\nrecv_timeout = 0\nsend_timeout = 250\n");
  EXPECT_EQ(of_a_call(),
            "reset_timeout | set connect timeout: 500, send timeout: 250, recv timeout: 1.");
}

// One rulk_get_async outcome, waited for.
struct AsyncOutcome {
  std::mutex mu;
  std::condition_variable cv;
  int status = -1;
  bool done = false;
};
AsyncOutcome g_async;
int OnAsyncGet(const HbaseKeys*, const char*, const void*, int, int status, int) {
  std::lock_guard lk(g_async.mu);
  g_async.status = status;
  g_async.done = true;
  g_async.cv.notify_all();
  return 0;
}

// A gateway that answers one byte every period ends the call at the receive time-out (1000 ms)
// with the time-out code, synchronous or not; per read, the reply would hold it for tens of
// seconds (or for ever past 1 s between bytes).
TEST_F(GatewayTest, TrickledRepliesEndAtTheReceiveTimeOut) {
  Start(Gw(), "[rpc]\nrecv_timeout = 1000\n");
  gateway_->SetCell("tbl", "slow", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "slow", "fam", "qual"};
  gateway_->SetMode(HbaseGateway::Mode::kTrickle);
  for (const int every : {300, 800}) {
    SCOPED_TRACE(every);
    gateway_->SetTrickle(std::chrono::milliseconds(every));
    const auto t0 = std::chrono::steady_clock::now();
    int st;
    Get(k, &st);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(st, 30114);
    std::printf("trickle every %d ms: rulk_get ended after %lld ms\n", every,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(10));  // the reply alone would need 20 s and more
  }
  {
    std::lock_guard lk(g_async.mu);
    g_async.done = false;
  }
  ASSERT_EQ(rulk_get_async(&k, &OnAsyncGet, nullptr), 0);
  std::unique_lock lk(g_async.mu);
  ASSERT_TRUE(g_async.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_async.done; }));
  EXPECT_EQ(g_async.status, 30114);
}

// A gateway that reads nothing: the request's writes end at the send time-out.
TEST_F(GatewayTest, SendTimeOutBoundsTheWholeRequest) {
  Start(Gw(), "[rpc]\nsend_timeout = 300\n");
  gateway_->CreateTable("tbl", "fam");
  gateway_->SetMode(HbaseGateway::Mode::kNoRead);
  const std::string big(32 << 20, 'b');  // more than the socket buffers hold
  EXPECT_EQ(rulk_put(&kCell, big.data(), static_cast<int>(big.size()), 0, nullptr), 30114);
}

// Sizes a reply announces decide no allocation: a reply that announces a million rows or a
// 60 MB value and then ends costs what arrived; a list longer than one key can produce is
// refused as soon as its count is read; past the largest value the library takes, at once.
TEST_F(GatewayTest, AnnouncedSizesCostWhatArrives) {
  Start(Gw());
  struct Case {
    const char* name;
    int32_t rows, value;
    const char* line;  // in the log
    bool measure;
  };
  const Case cases[] = {
      {"a million rows", 1000000, 0, "list of 1000000 items", true},
      {"a 60 MB value", 1, 60 << 20, "No more data to read", true},
      {"two rows for one key", 2, 0, "list of 2 items, more than the 1 the call can produce",
       false},
      {"past the largest value", 1, halcor::rulk::kMaxStringBytes + 1, "Exceeded size limit",
       false},
  };
  gateway_->SetMode(HbaseGateway::Mode::kAnnounce);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetAnnounce(c.rows, c.value);
    LogTail log;
    test::ResetPeakRss();
    const long before = test::PeakRssKb();
    int st;
    Get(kCell, &st);
    const long grew = test::PeakRssKb() - before;
    EXPECT_EQ(st, 30001);
    EXPECT_NE(log.Take().find(c.line), std::string::npos);
    if (c.measure) {
      std::printf("%s: peak RSS grew by %ld kB\n", c.name, grew);
      EXPECT_LT(grew, 5 * 1024);
    }
  }
  // A true value larger than one piece of the reading arrives whole.
  gateway_->SetMode(HbaseGateway::Mode::kNormal);
  std::string value(300 << 10, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
  gateway_->SetCell("tbl", "big", "fam:qual", value, 1);
  int st;
  EXPECT_EQ(Get({"tbl", "big", "fam", "qual"}, &st), value);
  EXPECT_EQ(st, 0);
}

// A reply clock that moves one millisecond further at every reading: the deadline passes after
// so many reads, however fast the machine moves the bytes.
std::atomic<long> g_reads{0};
std::chrono::steady_clock::time_point SteppingNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_reads++);
}

// A large cell that keeps arriving never makes a read wait: the deadline is checked while
// reading, so the call ends at it with the time-out code; within its time the value arrives whole.
TEST_F(GatewayTest, ARepliesDeadlineHoldsWhileItArrives) {
  const std::string value(4 << 20, 'z');
  gateway_->SetCell("tbl", "large", "fam:qual", value, 1);
  const HbaseKeys k{"tbl", "large", "fam", "qual"};
  struct Case {
    const char* recv_timeout;
    int status;
  };
  for (const Case& c : {Case{"20", 30114}, Case{"100000", 0}}) {
    SCOPED_TRACE(c.recv_timeout);
    Start(Gw(), std::string("[rpc]\nrecv_timeout = ") + c.recv_timeout + "\n");
    halcor::rulk::TEST_SetDeadlineClock(&SteppingNow);
    int st;
    const std::string got = Get(k, &st);
    halcor::rulk::TEST_SetDeadlineClock(nullptr);
    EXPECT_EQ(st, c.status);
    if (c.status == 0) {
      EXPECT_EQ(got, value);
    }
  }
}

// A get returns the asked column's cell or its not-found code, never another column's value; a
// row with more cells than the call can produce is refused when its count is read, before its
// cells are allocated.
TEST_F(GatewayTest, TheAskedCellOrNone) {
  Start(Gw());
  gateway_->SetMode(HbaseGateway::Mode::kOtherColumns);
  struct Case {
    int32_t columns;
    int status;
    const char* line;  // in the log
    bool measure;
  };
  const Case cases[] = {
      {1, 30102, "HbaseThrift::thrift_get | file not found, row: row1, column: fam:qual. ", false},
      {2, 30001, "map of 2 items, more than the 1 the call can produce", false},
      {1000000, 30001, "map of 1000000 items", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    gateway_->SetOtherColumns(c.columns);
    LogTail log;
    test::ResetPeakRss();
    const long before = test::PeakRssKb();
    int st;
    EXPECT_EQ(Get(kCell, &st), "<null>");
    EXPECT_EQ(st, c.status);
    EXPECT_NE(log.Take().find(c.line), std::string::npos);
    if (c.measure) {
      const long grew = test::PeakRssKb() - before;
      std::printf("a row of %d other columns: peak RSS grew by %ld kB\n", c.columns, grew);
      EXPECT_LT(grew, 5 * 1024);
    }
    int64_t ts = 0;
    EXPECT_EQ(rulk_modify_time(&kCell, &ts, nullptr), c.status);
    EXPECT_EQ(ts, 0);
  }
}

// A time-out within the caller's own short budget fails that call and leaves the gateway in the
// rotation; the library's own time-out sets it aside.
TEST_F(GatewayTest, AShortBudgetIsTheCallersOwn) {
  HbaseGateway other;
  for (HbaseGateway* g : {gateway_, &other}) g->SetCell("tbl", "budget", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "budget", "fam", "qual"};
  auto reads = [](const HbaseGateway& g) {  // of this case's rows: another case's late call
    int n = 0;                              // may still arrive
    for (const auto& c : g.calls())
      n += c.method == "getRowWithColumns" && (c.row == "budget" || c.row == "budget-next");
    return n;
  };
  struct Case {
    const char* name;
    const char* recv_timeout;
    const char* params;
    bool set_aside;
    bool async = false;
  };
  // A queued read is sent with the time it has left, which is no caller's budget: a gateway
  // that runs it out is set aside.
  const Case cases[] = {
      {"the caller's budget", "3000", "rulk.timeout_ms=100", false},
      {"the library's time-out", "300", nullptr, true},
      {"a queued read's time left", "300", nullptr, true, true},
  };
  for (HbaseGateway* g : {gateway_, &other}) g->SetCell("tbl", "budget-next", "fam:qual", "w", 1);
  const HbaseKeys next{"tbl", "budget-next", "fam", "qual"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Gw() + "," + other.address(),
          std::string("[rpc]\nrecv_timeout = ") + c.recv_timeout + "\n");
    LogTail log;
    gateway_->SetDelay(std::chrono::milliseconds(600));
    const int accepted = gateway_->accepts();
    const int mine = reads(*gateway_);
    int st;
    if (c.async) {
      {
        std::lock_guard lk(g_async.mu);
        g_async.done = false;
      }
      ASSERT_EQ(rulk_get_async(&k, &OnAsyncGet, c.params), 0);
      std::unique_lock lk(g_async.mu);
      ASSERT_TRUE(g_async.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_async.done; }));
      st = g_async.status;
    } else {
      Get(k, &st, c.params);  // the first in the rotation: this gateway
    }
    EXPECT_EQ(st, 30114);
    gateway_->SetDelay(std::chrono::milliseconds(0));
    const int others = reads(other);
    // This gateway's next read is answered with its own cell, not with the late reply of the
    // one that timed out, and without waiting for that reply: the connection that owes it is
    // passed over (a second one is dialed) while the reply has not come.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Get(next, &st), "w");
    }
    // The gateway records a call once it has answered it: the late one too.
    const int want = c.set_aside ? 1 : 2;
    EXPECT_TRUE(base::Eventually([&] { return reads(*gateway_) - mine == want; }));
    EXPECT_EQ(reads(*gateway_) - mine, want);
    EXPECT_EQ(reads(other) - others, c.set_aside ? 2 : 1);
    // Once the late reply is in, the kept connection serves again: no further connection.
    const int dialed = gateway_->accepts() - accepted;
    EXPECT_EQ(dialed, c.set_aside ? 1 : 2);
    if (!c.set_aside) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(next, &st), "w");
      EXPECT_EQ(reads(*gateway_) - mine, want + 2);
      EXPECT_EQ(gateway_->accepts() - accepted, dialed);
    }
    EXPECT_EQ(
        log.Take().find("RoundRobin::report | degrade endpoind(" + Gw() + ")") != std::string::npos,
        c.set_aside);
  }
}

// A slow gateway and callers whose budgets are shorter than its answers: every call ends at its
// budget, the late replies are dropped by the calls after them, and one connection serves all.
TEST_F(GatewayTest, LateRepliesAreDroppedOnTheSameConnection) {
  gateway_->SetCell("tbl", "late", "fam:qual", "old", 1);
  gateway_->SetCell("tbl", "now", "fam:qual", "new", 1);
  const HbaseKeys late{"tbl", "late", "fam", "qual"}, now{"tbl", "now", "fam", "qual"};
  Start(Gw());
  auto reads = [] {  // of this case's row: another case's late call may still arrive
    int n = 0;
    for (const auto& c : gateway_->calls()) n += c.method == "getRowWithColumns" && c.row == "late";
    return n;
  };
  const int accepted = gateway_->accepts(), before = reads(), replied = gateway_->replies();
  gateway_->SetDelay(std::chrono::milliseconds(150));
  int st;
  for (int i = 1; i <= 3; ++i) {
    Get(late, &st, "rulk.timeout_ms=50");
    EXPECT_EQ(st, 30114);
    // The gateway has answered it: the next call finds the late reply before its own.
    ASSERT_TRUE(base::Eventually([&] { return gateway_->replies() - replied == i; }));
    EXPECT_EQ(reads() - before, i);
  }
  gateway_->SetDelay(std::chrono::milliseconds(0));
  EXPECT_EQ(Get(now, &st), "new");
  EXPECT_EQ(Get(now, &st), "new");
  EXPECT_EQ(gateway_->accepts() - accepted, 1);
}

// A connect that runs out of the caller's budget (shorter than the connect time-out) leaves the
// gateway in the rotation; a refused one sets it aside, budget or not.
TEST_F(GatewayTest, AConnectWithinTheCallersBudget) {
  FullListener full;
  struct Case {
    const char* name;
    std::string endpoint;
    bool set_aside;
  };
  const Case cases[] = {{"hanging connect", full.address(), false},
                        {"refused connect", Dead(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.endpoint + "," + Gw(), "[rpc]\nconn_timeout = 3000\n");
    LogTail log;
    int st;
    Get(kCell, &st, "rulk.timeout_ms=150");  // the first in the rotation
    EXPECT_EQ(st, 30201);
    EXPECT_EQ(log.Take().find("RoundRobin::report | degrade endpoind(" + c.endpoint + ")") !=
                  std::string::npos,
              c.set_aside);
  }
}

// Callers whose budgets are shorter than the library's time-outs (connect 200 ms, receive
// 400 ms): a gateway whose connects hang, or one that accepts and never answers, is set aside
// after a few of their calls, and then every call goes to the good one; a gateway that answers
// within the receive time-out, however much later than its callers' budgets, keeps its turn.
TEST_F(GatewayTest, AHungGatewayIsSetAsideUnderShortBudgets) {
  gateway_->SetCell("tbl", "hung", "fam:qual", "good", 1);
  const HbaseKeys k{"tbl", "hung", "fam", "qual"};
  FullListener full;
  HbaseGateway mute, slow;
  mute.SetMode(HbaseGateway::Mode::kNoRead);
  slow.SetCell("tbl", "hung", "fam:qual", "slow", 1);
  slow.SetDelay(std::chrono::milliseconds(150));
  struct Case {
    const char* name;
    std::string other;
    const char* budget;
    bool set_aside;
  };
  const Case cases[] = {
      {"connects hang", full.address(), "rulk.timeout_ms=100", true},
      {"accepts and never answers", mute.address(), "rulk.timeout_ms=100", true},
      {"answers after the budget", slow.address(), "rulk.timeout_ms=30", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set aside for a minute: no trial call comes within the case.
    Start(c.other + "," + Gw(),
          "endpoint_sleep_interval = 60000\n[rpc]\nconn_timeout = 200\nrecv_timeout = 400\n");
    LogTail log;
    const std::string degraded = "RoundRobin::report | degrade endpoind(" + c.other + ")";
    std::string lines;
    int st, failed = 0;
    for (int i = 0; i < (c.set_aside ? 60 : 16); ++i) {
      if (c.set_aside && lines.find(degraded) != std::string::npos) break;
      const std::string got = Get(k, &st, c.budget);
      if (st == 0) {
        EXPECT_EQ(got, "good");
      } else {
        ++failed;
      }
      lines += log.Take();
    }
    lines += log.Take();
    if (!c.set_aside) {
      // Every other call went to it (each answered, late): its turn kept throughout, 8 of 16
      // calls (a loaded machine may let a budget run out before the request went out).
      EXPECT_EQ(lines.find(degraded), std::string::npos);
      // (A set-aside one would get at most the calls before it was set aside, 3.)
      EXPECT_TRUE(base::Eventually([&] { return slow.replies() >= 6; })) << slow.replies();
      continue;
    }
    ASSERT_NE(lines.find(degraded), std::string::npos) << failed << " failed";
    EXPECT_NE(lines.find("sent nothing to calls that ran out their budgets"), std::string::npos);
    // Set aside: every call goes to the good gateway (calls with the library's time-outs, which
    // a call handed to the hung one would run out).
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(k, &st), "good");
  }
}

std::mutex g_host_mu;
std::vector<std::string> g_host_lines;  // guarded by g_host_mu
void HostOutput(const char* line) {
  std::lock_guard lk(g_host_mu);
  g_host_lines.emplace_back(line);
}

// Thrift's lines (a refused open here) go into the library's log through the repeat limit
// while Thrift's output is its default; a host that routes it keeps it, before and after.
TEST_F(GatewayTest, ThriftLinesGoToTheLogUnlessTheHostRoutesThem) {
  rulk_uninitialize();
  korrin::flume::TEST_ResetThriftOutput();  // no line of an earlier case counts against these
  Start(Dead());
  EXPECT_TRUE(korrin::flume::TEST_ThriftOutputIsDispatcher());
  LogTail log;
  int st;
  for (int i = 0; i < 5; ++i) Get(kCell, &st);
  EXPECT_EQ(st, 30201);
  // Each text once (a refused connect may be told as an error of the connect itself or after
  // its poll, by timing), whatever the number of calls.
  std::istringstream lines(log.Take());
  std::set<std::string> seen;
  const std::string port = "Port: " + std::to_string(DeadPort()) + ">";
  for (std::string l; std::getline(lines, l);) {
    const std::size_t at = l.find("Thrift | TSocket::open()");
    if (at == std::string::npos) continue;
    EXPECT_NE(l.find(port), std::string::npos) << l;
    EXPECT_TRUE(seen.insert(l.substr(at)).second) << "not repeat-limited: " << l;
  }
  EXPECT_FALSE(seen.empty());
  rulk_uninitialize();
  EXPECT_FALSE(korrin::flume::TEST_ThriftOutputIsDispatcher());

  apache::thrift::GlobalOutput.setOutputFunction(&HostOutput);
  Start(Dead());
  EXPECT_FALSE(korrin::flume::TEST_ThriftOutputIsDispatcher());
  Get(kCell, &st);
  EXPECT_EQ(log.Take().find("Thrift |"), std::string::npos);
  rulk_uninitialize();
  apache::thrift::GlobalOutput("after");
  {
    std::lock_guard lk(g_host_mu);
    ASSERT_GE(g_host_lines.size(), 2u);
    EXPECT_NE(g_host_lines.front().find("TSocket::open()"), std::string::npos);
    EXPECT_EQ(g_host_lines.back(), "after");
  }
  apache::thrift::GlobalOutput.setOutputFunction(&apache::thrift::TOutput::errorTimeWrapper);
}

// A worker set that cannot start whole fails rulk_initialize and leaves the library
// uninitialized; the next rulk_initialize starts it (the cache's own tests count the threads).
TEST_F(GatewayTest, WorkersThatCannotAllStartFailTheStart) {
  rulk_uninitialize();
  struct Clear {  // also when an assertion ends the case before the start
    ~Clear() { halcor::rulk::TEST_FailAsyncWorkerStart(0); }
  } clear;
  halcor::rulk::TEST_FailAsyncWorkerStart(2);
  WriteFile("rulk.cfg",
            "[logger]\nlevel = 63\n[rulk]\nservice_name = hbase\nservice_tag = t\n"
            "service_http = x\nasync_workers = 3\n");
  WriteFile("service.conf", "[hbase]\nt = " + Gw() + "\n");
  EXPECT_EQ(rulk_initialize("rulk.cfg"), 35000);
  EXPECT_EQ(rulk_uninitialize(), RULK_NOT_INITIALIZED);
  ASSERT_EQ(rulk_initialize("rulk.cfg"), 0);
  EXPECT_EQ(rulk_uninitialize(), 0);
}

}  // namespace
