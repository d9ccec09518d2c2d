// The engine's callbacks into the service, driven directly as an engine thread would.
#include "vemor/widget/callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "vemor/instance/async_chan.h"
#include "vemor/widget/c_layer.h"

namespace vemor::widget {
namespace {

using instance::ActMsg;
using instance::AsyncChans;

using base::Eventually;

// One-byte payload shared by the items of every chain; deliveries copy it.
char kStr[] = "x";

// Owns the names and nodes of a chain. Both vectors get their full size up front, because the
// nodes hold pointers into keys and to each other, which a reallocation would break. A copied
// Items would still point into its source.
struct Items {
  // A chain of items with the given statuses; item i is named "i<i>".
  explicit Items(std::vector<DataStatus> statuses) : keys(statuses.size()), nodes(statuses.size()) {
    for (size_t i = 0; i < statuses.size(); ++i) {
      keys[i] = "i" + std::to_string(i);
      nodes[i] = DataList{keys[i].data(), kStr, 1, DataText, statuses[i], nullptr, nullptr};
      if (i > 0) nodes[i - 1].next = &nodes[i];
    }
  }
  // An empty status list gives NULL, the form of an empty delivery.
  DataList* head() { return nodes.empty() ? nullptr : &nodes[0]; }
  std::vector<std::string> keys;
  std::vector<DataList> nodes;
};

class CallbacksTest : public ::testing::Test {
 protected:
  // The queue table is process-wide, so a queue left open here would be found by the next test.
  // Handles already released are simply tried again and the result is ignored.
  void TearDown() override {
    for (const char* h : {"h1", "h2", "h3", "h4", "h5"}) (void)instance::FreeChan(h);
  }
};

TEST_F(CallbacksTest, NoQueueGivesMinusOne) {
  Items one({DataContinue});
  EXPECT_EQ(adapterCallback("h1", one.head(), 0), -1);  // before the worker created the queue
  EXPECT_EQ(adapterCallback(nullptr, one.head(), 0), -1);
  // A non-zero ret does not help without a queue: the error delivery is built, finds nowhere to go
  // and is refused as well.
  EXPECT_EQ(adapterCallback(nullptr, nullptr, 3), -1);
}

// An empty chain has no item with a last status, so it counts as an ordinary delivery and the
// handle stays registered.
TEST_F(CallbacksTest, EmptyDeliveryKeepsQueueOpen) {
  auto q = instance::AllocChan("h1").amc;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(adapterCallback("h1", nullptr, 0), 0);
  auto m = q->TryPop();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->DeliverData.empty());
  EXPECT_TRUE(m->AsyncErr.nil());
  EXPECT_FALSE(q->closed());
  EXPECT_NE(instance::QueryChan("h1").amc, nullptr);
}

TEST_F(CallbacksTest, LastItemDeliversWholeThenReleases) {
  auto q = instance::AllocChan("h1").amc;
  // The end status sits in the middle: one such item anywhere makes the whole delivery the last,
  // yet all three items must arrive.
  Items three({DataContinue, DataEnd, DataContinue});
  char dk[] = "enc", dv[] = "raw";
  // The length 2 is shorter than the three characters of "raw"; a copy that went by it would yield
  // "ra" and fail the check below.
  ParamList desc{dk, dv, 2, nullptr};
  three.nodes[0].desc = &desc;
  EXPECT_EQ(adapterCallback("h1", three.head(), 0), 0);
  EXPECT_EQ(adapterCallback("h1", three.head(), 0), -1);  // released after the last delivery
  auto m = q->TryPop();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->DeliverData.size(), 3u);
  EXPECT_EQ(m->DeliverData[1].DataId, "i1");
  EXPECT_EQ(m->DeliverData[1].DataStatus, DataEnd);
  EXPECT_EQ(m->DeliverData[0].DataDesc.at("enc"), "raw");  // whole on this path, vlen unused
  EXPECT_EQ(m->DeliverData[0].Data, "x");
  EXPECT_FALSE(q->Pop().has_value());  // closed after what it held
  EXPECT_EQ(instance::QueryChan("h1").err, instance::errInvalid);
}

TEST_F(CallbacksTest, OnceStatusAndErrorsAreLast) {
  auto q1 = instance::AllocChan("h1").amc;
  Items once({DataOnce});
  EXPECT_EQ(adapterCallback("h1", once.head(), 0), 0);
  EXPECT_TRUE(q1->closed());

  auto q2 = instance::AllocChan("h2").amc;
  Items ignored({DataContinue});
  // With ret 4 the delivery is the last one whatever the items say, so the DataContinue status
  // does not keep the queue open.
  EXPECT_EQ(adapterCallback("h2", ignored.head(), 4), 0);
  EXPECT_EQ(adapterCallback("h2", ignored.head(), 0), -1);
  auto m = q2->TryPop();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AsyncCode, 4);
  EXPECT_FALSE(m->AsyncErr.nil());
  EXPECT_TRUE(m->DeliverData.empty());  // output is not read with a non-zero ret
  EXPECT_TRUE(q2->closed());
}

TEST_F(CallbacksTest, HundredAndFirstDeliveryBlocksUntilRead) {
  auto q = instance::AllocChan("h3").amc;
  std::atomic<int> done{0};
  std::thread engine([&] {
    Items one({DataContinue});
    for (int i = 0; i < 101; ++i) {
      if (adapterCallback("h3", one.head(), 0) == 0) ++done;
    }
  });
  ASSERT_TRUE(Eventually([&] { return q->size() == 100; }));
  EXPECT_EQ(done.load(), 100);  // the 101st waits: nobody has read yet
  // Taking one result makes room for the waiting delivery, so 100 - 1 + 1 = 100 remain queued.
  // Without it the join below would never return.
  ASSERT_TRUE(q->TryPop().has_value());
  engine.join();
  EXPECT_EQ(done.load(), 101);
  EXPECT_EQ(q->size(), 100u);
}

TEST_F(CallbacksTest, ReleaseWakesABlockedDeliveryWithMinusOne) {
  auto q = instance::AllocChan("h4").amc;
  Items one({DataContinue});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(adapterCallback("h4", one.head(), 0), 0);
  // Starts at 1, which a callback does not return here, so a result that was never stored cannot
  // pass for 0 or -1.
  std::atomic<int> ret{1};
  // The release may come before this delivery looks up the queue or while it waits for room; it
  // gets -1 in both orders, so the test needs no synchronisation.
  std::thread engine([&] { ret = adapterCallback("h4", one.head(), 0); });
  (void)instance::FreeChan("h4");
  engine.join();
  EXPECT_EQ(ret.load(), -1);
}

// Thread 0 sends only end items and the other three only continuing ones. At most 3 * 10 + 1 = 31
// deliveries can be accepted, since the first accepted end closes the queue. That is below the
// limit of 100, so no thread blocks although nobody reads until all have joined.
TEST_F(CallbacksTest, NothingIsAcceptedBehindTheLastDelivery) {
  for (int round = 0; round < 20; ++round) {
    auto q = instance::AllocChan("h5").amc;
    std::atomic<int> accepted{0};
    std::vector<std::thread> engines;
    for (int t = 0; t < 4; ++t) {
      engines.emplace_back([&, t] {
        Items item({t == 0 ? DataEnd : DataContinue});
        for (int i = 0; i < 10; ++i) {
          if (adapterCallback("h5", item.head(), 0) == 0) ++accepted;
        }
      });
    }
    for (auto& e : engines) e.join();
    int popped = 0;
    bool end_seen = false;
    while (auto m = q->TryPop()) {
      EXPECT_FALSE(end_seen) << "a delivery was queued behind the last one";
      ++popped;
      // Holds the status of the newest result only, so a result popped after the end trips the
      // check at the top of the next pass.
      end_seen = m->DeliverData[0].DataStatus == DataEnd;
    }
    EXPECT_TRUE(end_seen);
    EXPECT_EQ(popped, accepted.load());
    EXPECT_TRUE(q->closed());
  }
}

// Stands in for the instance pool's session look-up.
class FakeSessions : public CtrlHandlers {
 public:
  // The call is recorded before the code is chosen, so calls for unknown handles appear in the
  // list too.
  int MeterCtrl(const std::string& hdl, const std::string& key, int count) override {
    std::lock_guard lk(mu);
    calls.push_back("meter " + hdl + " " + key + " " + std::to_string(count));
    return Code(hdl);
  }
  int TraceCtrl(const std::string& hdl, const std::string& key, const std::string& value) override {
    std::lock_guard lk(mu);
    calls.push_back("trace " + hdl + " " + key + "=" + value);
    return Code(hdl);
  }
  // A NULL handle arrives here as an empty text and gets 10008 like any other unknown name.
  static int Code(const std::string& hdl) {
    if (hdl == "live") return 0;
    if (hdl == "gone") return 10101;
    return 10008;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(CtrlCallbacksTest, MeteringAndTraceFindTheSession) {
  EXPECT_EQ(meterCustom("live", "k", 1), 10008);  // nothing installed: no session is known
  EXPECT_EQ(traceLogHdl("live", "k", "v"), 10008);

  FakeSessions sessions;
  SetCtrlHandlers(&sessions);
  struct Case {
    const char* hdl;
    int want;
  } cases[] = {{"live", 0}, {"nobody", 10008}, {"gone", 10101}, {nullptr, 10008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hdl ? c.hdl : "NULL");
    EXPECT_EQ(meterCustom(c.hdl, "units", 3), c.want);
    EXPECT_EQ(traceLogHdl(c.hdl, "tag", "val"), c.want);
  }
  EXPECT_EQ(meterCustom("live", nullptr, 2), 0);
  EXPECT_EQ(traceLogHdl("live", nullptr, nullptr), 0);
  // The handlers are not owned by the callbacks, so the pointer is removed before the local object
  // goes away.
  SetCtrlHandlers(nullptr);
  ASSERT_GE(sessions.calls.size(), 2u);
  EXPECT_EQ(sessions.calls[0], "meter live units 3");
  EXPECT_EQ(sessions.calls[1], "trace live tag=val");
  // Four cases with two calls each plus the two NULL calls make 10 entries, so this is entry 8.
  // The double space is the NULL key, copied as an empty text.
  EXPECT_EQ(sessions.calls[sessions.calls.size() - 2], "meter live  2");
  EXPECT_EQ(sessions.calls.back(), "trace live =");
}

TEST(AsyncTagsTest, OneShotTagIsFreedAfterItsLastDelivery) {
  auto q = instance::AllocChan("t1").amc;
  // The callbacks below pass this pointer and not the text "t1", which is what routes them as a
  // one-shot request. It must not be used after the last delivery, which frees it.
  char* tag = AsyncChans().KeepTag("t1");
  EXPECT_EQ(async_tags::Count(), 1u);
  EXPECT_EQ(adapterCallback(tag, nullptr, 0), 0);  // not the last: kept
  EXPECT_EQ(async_tags::Count(), 1u);
  Items end({DataEnd});
  EXPECT_EQ(adapterCallback(tag, end.head(), 0), 0);
  EXPECT_EQ(async_tags::Count(), 0u);  // ASan: freed exactly once
  EXPECT_TRUE(q->closed());

  // Keep takes ownership and the tag is later released with free, so it has to come from malloc; 3
  // bytes hold "t2" and its terminator.
  char* other = static_cast<char*>(std::malloc(3));
  std::memcpy(other, "t2", 3);
  async_tags::Keep("t2", other);
  (void)AsyncChans().KeepTag("t3");  // a request whose engine never answers
  // Clears both stores at once: the session tag "t2" kept here and the one-shot tag "t3" in the
  // result-queue table.
  async_tags::FreeAll();
  EXPECT_EQ(async_tags::Count(), 0u);
}

}  // namespace
}  // namespace vemor::widget
