#include "vemor/instance/service_inst.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/eventually.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/pool_test_util.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using protocol::LoaderInput;
using protocol::MetaDesc;
using testing::Desc;
using testing::Eventually;

// Records the tags of a span and of its children ("name:key" for children).
class FakeSpan : public TraceSpan {
 public:
  explicit FakeSpan(std::string name = "", std::shared_ptr<std::vector<std::string>> tags = nullptr)
      : name_(std::move(name)), tags_(tags ? tags : std::make_shared<std::vector<std::string>>()) {}
  void WithTag(const std::string& key, const std::string& value) override {
    std::lock_guard lk(mu_);
    tags_->push_back((name_.empty() ? "" : name_ + ":") + key + "=" + value);
  }
  // The request span has an empty name and so gives "meta-". The session start test looks for
  // exactly that text, which shows that the worker gets the request's span and not a named child.
  std::string Meta() const override { return "meta-" + name_; }
  SpanPtr NewChild(const std::string& name) override {
    // The child gets the parent's list, so tags from the whole span tree land in one place in the
    // order they were written. The name is not a path: a grandchild made as "AIWrapper" writes
    // "AIWrapper:k=v" with no parent names before it.
    return std::make_shared<FakeSpan>(name, tags_);
  }
  std::vector<std::string> tags() {
    std::lock_guard lk(mu_);
    return *tags_;
  }

 private:
  std::mutex mu_;
  std::string name_;
  std::shared_ptr<std::vector<std::string>> tags_;
};

// Sequence and status travel as text attributes of the description. Pl("b", 2, 1, "yy") should
// therefore come out of the input buffer with FrameId 2 and Status 1 as numbers.
protocol::Payload Pl(const std::string& name, int seq, int status, std::string data) {
  protocol::Payload p;
  p.meta = Desc(name, MetaDesc::AUDIO,
                {{"seq", std::to_string(seq)}, {"status", std::to_string(status)}});
  p.data = std::move(data);
  return p;
}

SessionSettings S(std::vector<std::string> header_pass, std::string rabbit, bool trace = true,
                  int timeout_ms = 500) {
  SessionSettings s;
  s.header_pass = std::move(header_pass);
  s.rabbit_host = std::move(rabbit);
  s.wrapper_trace = trace;
  s.res_per_timeout_ms = timeout_ms;
  return s;
}

class ServiceInstTest : public ::testing::Test {
 protected:
  // Each test begins with a record on default settings. A test that needs others calls Make again,
  // which finishes this record before replacing it.
  void SetUp() override { Make({}); }
  void TearDown() override {
    if (inst_) {
      // Fini returns false when the worker is still running after the wait, so each fixture test
      // also checks that its worker can be stopped.
      EXPECT_TRUE(inst_->Fini(20s));
    }
  }
  // A record whose worker only waits until it is told to stop (it leaves both buffers alone).
  void Make(SessionSettings settings) {
    if (inst_) inst_->Fini(20s);
    inst_ = std::make_shared<ServiceInst>();
    InstTools tools;
    tools.settings = std::move(settings);
    // Either condition ends the worker: Fini raises the stop token, while setAlive(false) ends it
    // without a stop request. The 60 s limit is longer than the 20 s given to Fini, so a worker
    // that misses its signal shows up as a failed Fini instead of ending unnoticed.
    tools.hooks.worker = [](ServiceInst& inst, const std::string&, std::stop_token st) {
      (void)base::Eventually([&] { return st.stop_requested() || !inst.sessAlive(); }, 60s);
    };
    tools.hooks.fetch = [this](const StrMap&, const StrMap&, const std::string& hdl, int tmo,
                               const SpanPtr&) {
      // Keeps the handle and the time-out as one text, for example "hdl-1/700", so that a test can
      // see what the start passed on. The count of 2 returned below should reappear as the worker
      // state's perCnt.
      fetched_ = hdl + "/" + std::to_string(tmo);
      return ResourceFetch{std::string("queue"), 2};
    };
    inst_->Init({}, std::move(tools));
    inst_->set_context("hdl-1");
  }
  // Leaves the handle argument empty, which the start accepts; the fetch still sees "hdl-1" from
  // the record itself. The test for reclaimed handles calls ResLoad directly because it needs to
  // pass one.
  CodeErr Start(const LoaderInput& in, SpanPtr span = nullptr) {
    return inst_->ResLoad(nullptr, &in, std::move(span), "v1");
  }

  std::shared_ptr<ServiceInst> inst_;
  std::string fetched_;
};

TEST_F(ServiceInstTest, AliveAndFirstErrorFlags) {
  EXPECT_TRUE(inst_->sessAlive());  // fresh from Init
  EXPECT_TRUE(inst_->setAlive(false));
  // setAlive returns the value it replaced, so false here proves that the call before it took
  // effect.
  EXPECT_FALSE(inst_->setAlive(false));

  inst_->setExcp(10905, frame::Error::New("first"));
  inst_->setExcp(10907, frame::Error::New("second"));
  EXPECT_EQ(inst_->checkExcp().code, 10905);
  EXPECT_EQ(inst_->checkExcp().err.text(), "first");
  inst_->resetExcp();
  EXPECT_EQ(inst_->checkExcp().code, 0);
  EXPECT_TRUE(inst_->checkExcp().err.nil());
}

TEST_F(ServiceInstTest, SessionStartTakesTheFirstRequest) {
  // The three names cover the cases of the header pass: "uid" is only a header and is copied to
  // the parameters, "ghost" is in neither place and becomes an empty parameter, and "keep" is in
  // both, where the parameter wins. The time-out of 700 differs from the default 500, so the
  // fetched text proves that the setting was used.
  Make(S({"uid", "ghost", "keep"}, "", true, 700));
  LoaderInput in;
  in.serviceId = "svc";
  in.state = LoaderInput::STREAM;
  in.headers = {
      {"sid", "s1"},     {"uid", "u1"},       {"appid", "a1"},           {"keep", "header"},
      {"cloud_id", "c"}, {"compose_id", "p"}, {"meter_param", "bytes.x"}};
  in.params = {{"keep", "param"}};
  in.expect = {Desc("out", MetaDesc::TEXT, {{"encoding", "utf8"}}),
               Desc("out", MetaDesc::TEXT, {{"encoding", "gb2312"}})};
  in.sync_id = 7;
  auto span = std::make_shared<FakeSpan>();
  ASSERT_EQ(Start(in, span).code, 0);

  EXPECT_TRUE(inst_->sessAlive());
  EXPECT_TRUE(inst_->worker_running());
  EXPECT_EQ(inst_->sid(), "s1");
  EXPECT_EQ(inst_->params(), (StrMap{{"keep", "param"}, {"uid", "u1"}, {"ghost", ""}}));
  EXPECT_EQ(inst_->work().encoder.size(),
            1u);  // one encoder per output name, the later description
  ASSERT_EQ(inst_->work().expect.count("out"), 1u);
  EXPECT_EQ(inst_->work().expect["out"]->attribute.at("encoding"), "gb2312");
  EXPECT_TRUE(inst_->work().pbVersion1);
  // The input expects the first request's number next: 6 is late, 7 is read back.
  EXPECT_EQ(inst_->inputData.WriteData(6, {buffer::DataMeta{}}), 0);
  // The late write of 6 also returned 0, so the return value cannot tell the two apart. Slot 7
  // carries two items where slot 6 carried one, and reading two back shows which write was kept.
  EXPECT_EQ(inst_->inputData.WriteData(7, {buffer::DataMeta{}, buffer::DataMeta{}}), 0);
  EXPECT_EQ(inst_->inputData.ReadDataNonBlock().list.size(), 2u);
  EXPECT_EQ(inst_->work().meterParam, "bytes.x");
  auto who = inst_->TaskAttr();
  EXPECT_EQ(who.svc, "svc");
  EXPECT_EQ(who.appid, "a1");
  EXPECT_EQ(who.uid, "u1");
  EXPECT_EQ(who.cloudId, "c");
  EXPECT_EQ(who.composeId, "p");
  EXPECT_EQ(fetched_, "hdl-1/700");
  EXPECT_EQ(inst_->work().perCnt, 2);
  EXPECT_EQ(inst_->work().spanMeta, "meta-");
  auto tags = span->tags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "serviceId=svc"), tags.end());
  // The expected text is in key order, not in the order the request listed its headers, so it
  // stays the same however they are written.
  EXPECT_NE(std::find(tags.begin(), tags.end(),
                      "header=appid=a1;cloud_id=c;compose_id=p;"
                      "keep=header;meter_param=bytes.x;sid=s1;uid=u1"),
            tags.end());

  inst_->WrapperTraceTag("k", "v");
  tags = span->tags();
  EXPECT_EQ(tags.back(), "AIWrapper:k=v");
}

TEST_F(ServiceInstTest, FailedStartsLeaveTheRecordNotAlive) {
  struct Case {
    const char* name;
    std::string rabbit;
    LoaderInput in;
    int code;
    std::string text;
  };
  LoaderInput other;
  other.expect = {Desc("o", MetaDesc::OTHER)};
  LoaderInput async;
  async.headers = {{"downMethod", "async"}};
  std::vector<Case> cases = {
      {"OTHER output", "", other, 10009, "input invalid data"},
      {"async without RabbitMQ host", "", async, 10106, "invalid downMethod"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A record is alive straight after Init. Making a new one for each case means that a false
    // alive flag below can only come from the failed start.
    Make(S({}, tc.rabbit));
    auto st = Start(tc.in);
    EXPECT_EQ(st.code, tc.code);
    EXPECT_EQ(st.err.text(), tc.text);
    EXPECT_FALSE(inst_->sessAlive());
    EXPECT_FALSE(inst_->worker_running());
  }
  // The same request that was refused above now starts, so the configured host alone makes the
  // difference.
  Make(S({}, "mq:5672"));
  EXPECT_EQ(Start(async).code, 0);
  EXPECT_TRUE(inst_->worker_running());
}

TEST_F(ServiceInstTest, EncoderThatCannotStartFailsTheStart) {
  LoaderInput in;
  in.expect = {
      Desc("a", MetaDesc::AUDIO, {{"encoding", "no-such-codec"}, {"sample_rate", "16000"}})};
  auto span = std::make_shared<FakeSpan>();
  auto st = Start(in, span);
  EXPECT_EQ(st.code, 10107);
  EXPECT_EQ(st.err.text(), "wavrel start fail");
  EXPECT_FALSE(inst_->worker_running());
  auto tags = span->tags();
  // The tags carry no name in front, so the failure is written on the request's own span and not
  // on a named child.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "code=10107"), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "error=wavrel start fail"), tags.end());
}

TEST_F(ServiceInstTest, StartForAReclaimedHandleTouchesNothing) {
  LoaderInput in;
  in.headers = {{"sid", "s"}};
  EXPECT_EQ(inst_->ResLoad(nullptr, &in, nullptr, "v2", "other-handle").code, 10101);
  EXPECT_FALSE(inst_->worker_running());
  EXPECT_EQ(inst_->ResLoad(nullptr, &in, nullptr, "v2", "hdl-1").code, 0);
  EXPECT_TRUE(inst_->worker_running());
  // A second start while the session runs does not wait for its worker.
  EXPECT_EQ(inst_->ResLoad(nullptr, &in, nullptr, "v2", "hdl-1").code, 10101);
  // The refused start must not disturb the running session: had it begun clearing the record
  // before refusing, the alive flag could have been lost.
  EXPECT_TRUE(inst_->sessAlive());
}

TEST_F(ServiceInstTest, HandleWhoseResultQueueIsHeldIsRefusedAtTheStart) {
  SessionSettings async;
  async.async_mode = true;
  Make(async);
  // The previous session of the handle still holds its queue (its worker runs).
  ChanResult held = AllocChan("hdl-1");
  ASSERT_FALSE(held.err);
  LoaderInput in;
  CodeErr st = Start(in);
  EXPECT_EQ(st.code, 10105);
  EXPECT_EQ(st.err.text(), "wrapper handle repeat acquire async chan");
  EXPECT_FALSE(inst_->worker_running());
  // The refused start must not free or replace a queue that belongs to another session, so the
  // handle still has to lead to the same one.
  EXPECT_EQ(QueryChan("hdl-1").amc, held.amc);  // untouched
  // Once it is given up, the handle starts again.
  (void)FreeChan("hdl-1");
  // This is the same record that was just refused, which shows that the failed start left nothing
  // behind to block the next one.
  EXPECT_EQ(Start(in).code, 0);
  EXPECT_TRUE(inst_->worker_running());
}

TEST_F(ServiceInstTest, DataReqHoldsEarlyRequestsUntilTheirTurn) {
  LoaderInput in;
  in.sync_id = 3;
  ASSERT_EQ(Start(in).code, 0);
  LoaderInput four;
  // Request 4 arrives before 3, the number the start set as next. It is accepted at once but stays
  // unreadable until 3 is there, so the first read below gives "first" and the second gives the
  // three items of request 4.
  four.sync_id = 4;
  four.pl = {Pl("a", 1, 1, "x"), Pl("b", 2, 1, "yy"), Pl("c", 3, 2, "")};
  ASSERT_EQ(inst_->DataReq(&four, nullptr).code, 0);
  LoaderInput three;
  three.sync_id = 3;
  three.pl = {Pl("a", 0, 0, "first")};
  ASSERT_EQ(inst_->DataReq(&three, nullptr).code, 0);

  auto r = inst_->inputData.ReadDataWithTime(0);
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(r.list[0].Data, "first");
  r = inst_->inputData.ReadDataWithTime(0);
  ASSERT_EQ(r.list.size(), 3u);
  EXPECT_EQ(r.list[1].DataId, "b");
  EXPECT_EQ(r.list[1].FrameId, 2u);
  EXPECT_EQ(r.list[1].Status, 1);
  EXPECT_EQ(r.list[1].DataType, 1);
  EXPECT_EQ(r.list[1].Data, "yy");
  ASSERT_TRUE(r.list[2].Desc);
  EXPECT_EQ(r.list[2].Desc->name, "c");
}

TEST_F(ServiceInstTest, NegativeSyncIdsKeepTheirOrder) {
  LoaderInput in;
  // The start makes -2 the next number and -1 is sent first, so -1 has to wait. Reading "-2" and
  // then "-1" shows that the order also holds below zero.
  in.sync_id = -2;
  ASSERT_EQ(Start(in).code, 0);
  for (int id : {-1, -2}) {
    LoaderInput r;
    r.sync_id = id;
    r.pl = {Pl("a", 0, 1, std::to_string(id))};
    ASSERT_EQ(inst_->DataReq(&r, nullptr).code, 0);
  }
  EXPECT_EQ(inst_->inputData.ReadDataWithTime(0).list.at(0).Data, "-2");
  EXPECT_EQ(inst_->inputData.ReadDataWithTime(0).list.at(0).Data, "-1");
}

TEST_F(ServiceInstTest, OneShotStartSignalIsStoredOnce) {
  LoaderInput in;
  in.state = LoaderInput::ONCE;
  ASSERT_EQ(Start(in).code, 0);
  EXPECT_EQ(inst_->GetSessState(), LoaderInput::ONCE);
  EXPECT_EQ(inst_->DataReq(&in, nullptr).code, 0);
  EXPECT_EQ(inst_->DataReq(&in, nullptr).code, 0);
  // The fixture's worker does not take the signal, so it stays in the queue of one. The second
  // request is still answered with 0, and its signal is dropped because one is already pending.
  EXPECT_EQ(inst_->once_trig().size(), 1u);
}

TEST_F(ServiceInstTest, DataRespHandsOverResults) {
  LoaderInput in;
  ASSERT_EQ(Start(in).code, 0);
  buffer::DataMeta a;
  a.Data = "res";
  a.Desc = std::make_shared<MetaDesc>(Desc("result", MetaDesc::TEXT));
  a.Status = 1;
  // An item without bytes is still handed over, with empty data and its description, because its
  // status 2 is what turns the whole answer into END.
  buffer::DataMeta end;  // only carries the end status
  end.Desc = std::make_shared<MetaDesc>(Desc("result", MetaDesc::TEXT));
  end.Status = 2;
  inst_->outPutData.WriteData(0, {a, end});

  auto r = inst_->DataResp(100, nullptr);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.nil());
  ASSERT_EQ(r.output.pl.size(), 2u);
  EXPECT_EQ(r.output.pl[0].data, "res");
  EXPECT_EQ(r.output.pl[0].meta->name, "result");
  EXPECT_EQ(r.output.pl[1].data, "");
  EXPECT_TRUE(r.output.pl[1].meta.has_value());
  EXPECT_EQ(r.output.status, protocol::LoaderOutput::END);

  // Nothing ready, no wait: empty and 0 for a streaming session.
  r = inst_->DataResp(0, nullptr);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.output.pl.empty());
}

TEST_F(ServiceInstTest, OneShotWithoutResultTimesOut) {
  LoaderInput in;
  in.state = LoaderInput::ONCE;
  ASSERT_EQ(Start(in).code, 0);
  auto r = inst_->DataResp(0, nullptr);
  EXPECT_EQ(r.code, 10102);
  EXPECT_EQ(r.err.text(), "service exec once request timeout");
  // The time-out is reported only in the returned pair; the output keeps code 0 and an empty
  // error. A streaming session in the same position gets 0 and no error at all.
  EXPECT_EQ(r.output.code, 0);
  EXPECT_EQ(r.output.err, "");
}

TEST_F(ServiceInstTest, SignalledReaderReportsTheSessionsError) {
  LoaderInput in;
  ASSERT_EQ(Start(in).code, 0);
  // No recorded error: 10101 with the buffer's error.
  std::thread signaller([&] { inst_->outPutData.Signal(); });
  auto r = inst_->DataResp(20000, nullptr);
  signaller.join();
  EXPECT_EQ(r.code, 10101);
  EXPECT_EQ(r.err.text(), "seq channel already closed");
  EXPECT_EQ(r.output.code, 10101);

  // The worker failed: its error wakes the reader and answers every later request.
  inst_->setExcp(10905, frame::Error::New("create fail;code=3"));
  inst_->outPutData.Signal();
  r = inst_->DataResp(20000, nullptr);
  EXPECT_EQ(r.code, 10905);
  EXPECT_EQ(r.output.code, 10905);
  EXPECT_EQ(r.output.err, "create fail;code=3");
  auto span = std::make_shared<FakeSpan>();
  EXPECT_EQ(inst_->DataReq(&in, span.get()).code, 10905);
  EXPECT_EQ(span->tags().back(), "location=DataReq::checkExcp");
}

TEST_F(ServiceInstTest, PublishedOrEndedSessionsAnswerEmpty) {
  Make(S({}, "mq"));
  LoaderInput in;
  in.headers = {{"downMethod", "async"}};
  ASSERT_EQ(Start(in).code, 0);
  // Slot 0 holds a result, yet the request gets an empty answer with 0, because a session with
  // downMethod "async" does not hand its results to the requester.
  inst_->outPutData.WriteData(0, {buffer::DataMeta{}});
  auto r = inst_->DataResp(0, nullptr);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.output.pl.empty());

  // Ended: the first end records 10101, the second changes nothing; input is then refused
  // with that error.
  EXPECT_EQ(inst_->DataException(nullptr).code, 0);
  EXPECT_EQ(inst_->checkExcp().code, 10101);
  EXPECT_TRUE(inst_->checkExcp().err == frame::ErrorInstNotActive);
  // Clearing the recorded error makes the second end visible: if it recorded anything, the code
  // would no longer be 0. It records nothing because the session is already not alive.
  inst_->resetExcp();
  EXPECT_EQ(inst_->DataException(nullptr).code, 0);
  EXPECT_EQ(inst_->checkExcp().code, 0);
  // Not alive, nothing recorded: input is dropped without an error.
  LoaderInput more;
  more.pl = {Pl("a", 0, 0, "dropped")};
  EXPECT_EQ(inst_->DataReq(&more, nullptr).code, 0);
  EXPECT_EQ(inst_->inputData.ReadDataNonBlock().err_num, 10300);
}

TEST_F(ServiceInstTest, WrapperTraceTagFollowsTheSetting) {
  Make(S({}, "", false));
  auto span = std::make_shared<FakeSpan>();
  LoaderInput in;
  ASSERT_EQ(Start(in, span).code, 0);
  // The start writes tags of its own, so the test compares the count before and after instead of
  // expecting an empty list.
  const auto before = span->tags().size();
  inst_->WrapperTraceTag("k", "v");
  EXPECT_EQ(span->tags().size(), before);
  // Tracing off (no span): nothing to tag, nothing breaks.
  Make({});
  ASSERT_EQ(Start(in).code, 0);
  inst_->WrapperTraceTag("k", "v");
}

TEST_F(ServiceInstTest, NextStartClearsThePreviousSession) {
  LoaderInput in;
  in.headers = {{"sid", "old"}};
  in.expect = {Desc("out", MetaDesc::TEXT)};
  ASSERT_EQ(Start(in).code, 0);
  inst_->AppendUpData({std::string("x"), "a", nullptr});
  inst_->inputData.WriteData(5, {buffer::DataMeta{}});
  inst_->setAlive(false);
  // A start is refused with 10101 while the record's worker still runs, so the test has to wait
  // for the worker's end after clearing the alive flag.
  ASSERT_TRUE(Eventually([&] { return !inst_->worker_running(); }));

  LoaderInput next;
  next.headers = {{"sid", "new"}};
  ASSERT_EQ(Start(next).code, 0);
  EXPECT_EQ(inst_->sid(), "new");
  EXPECT_TRUE(inst_->work().encoder.empty());
  EXPECT_TRUE(inst_->CatchTag().datas.empty());
  EXPECT_EQ(inst_->inputData.ReadDataNonBlock().err_num, 10300);  // the early write is gone
}

}  // namespace
}  // namespace vemor::instance

namespace vemor::instance {
namespace {

// Several request tasks of one session feed it and read its results at once, while the worker
// moves input to output: the worker sees the writes in increasing sequence order and the readers
// get disjoint sets of results.
TEST(ServiceInstConcurrencyTest, ConcurrentRequestsOfOneSession) {
  auto inst = std::make_shared<ServiceInst>();
  InstTools tools;
  // Shared with the worker's function, so the flag exists as long as the worker may write it, even
  // if the test body has returned.
  auto order_ok = std::make_shared<std::atomic<bool>>(true);
  tools.hooks.worker = [order_ok](ServiceInst& s, const std::string&, std::stop_token st) {
    int64_t last = -1;
    while (!st.stop_requested() && s.sessAlive()) {
      auto r = s.inputData.ReadDataWithTime(200);
      if (!r.ok()) continue;
      for (const auto& item : r.list) {
        int64_t seq = std::stoll(*item.Data);
        // Only a number that is not above the last one counts as wrong. A jump from 4 to 7 passes,
        // since the buffer may give up on a gap.
        if (seq <= last) *order_ok = false;
        last = seq;
      }
      // A result the full output buffer refuses is written again once the readers made room.
      const uint64_t id = s.work().outPutId++;
      (void)base::Eventually(
          [&] {
            return s.outPutData.WriteData(id, r.list) != frame::kSeqBufferFull || !s.sessAlive();
          },
          60s);
    }
  };
  inst->Init({}, std::move(tools));
  protocol::LoaderInput first;
  ASSERT_EQ(inst->ResLoad(nullptr, &first, nullptr, "v2").code, 0);

  constexpr int kWriters = 4, kPerWriter = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        protocol::LoaderInput in;
        // Interleaves the writers so that together they send each number from 0 to 199 once:
        // writer 1 in round 2 sends 2 * 4 + 1 = 9. All 200 fit into the 500 input slots.
        in.sync_id = i * kWriters + t;
        in.pl = {Pl("a", in.sync_id, 1, std::to_string(in.sync_id))};
        EXPECT_EQ(inst->DataReq(&in, nullptr).code, 0);
      }
    });
  }
  std::mutex mu;
  std::vector<int64_t> got;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto r = inst->DataResp(20, nullptr);
        // The lock is taken after DataResp returns, so the readers really compete for results and
        // only the collecting is serialised.
        std::lock_guard lk(mu);
        for (const auto& p : r.output.pl) got.push_back(std::stoll(p.data));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Every write is either delivered or given up as a skipped gap; wait until the stream is quiet
  // (a second without a delivery on the real clock: no event marks the last one).
  size_t seen = 0;
  for (int quiet = 0; quiet < 50;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    // Fifty quiet rounds of 20 ms make up the second; a single new result sets the count back to
    // 0.
    quiet = got.size() == seen ? quiet + 1 : 0;
    seen = got.size();
  }
  done = true;
  for (auto& r : readers) r.join();
  std::sort(got.begin(), got.end());
  // After sorting, a result delivered twice would sit next to its copy. The test does not ask for
  // all 200, because skipped gaps are allowed.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());  // no result twice
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(*order_ok);
  // Ending the session clears the alive flag, which stops both the worker's loop and its retry, so
  // Fini finds a worker that is already on its way out.
  EXPECT_EQ(inst->DataException(nullptr).code, 0);
  EXPECT_TRUE(inst->Fini(20s));
}

}  // namespace
}  // namespace vemor::instance
