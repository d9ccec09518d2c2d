// The streaming worker over engine actions written here: the order of engine calls, reading
// rules, result numbering, errors, asynchronous results, metering, the metric and published
// sessions.
#include "vemor/instance/worker.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually.h"
#include "brask/server/session/session_manager.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/manager_testing.h"
#include "vemor/instance/worker_test_util.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using protocol::LoaderInput;
using testing::Calls;
using testing::Desc;
using testing::Eventually;
using testing::Fail;
using testing::Harness;
using testing::Pl;
using testing::Session;

// Plain ints, because the engine's DataMeta takes the type as a number, while Desc() casts the
// same values to the protocol's DataType for the client side.
constexpr int kText = 0, kAudio = 1;

// Stops the record's worker as the release callback does: the stop request, then the wait for
// the worker's end, at most `wait` on the record's clock.
bool StopWorker(ServiceInst& inst, std::chrono::milliseconds wait) {
  inst.RequestStop();
  return inst.WaitWorkerUntil(inst.clock().Now() + wait);
}

// An engine that answers each read with one text result "result" carrying the status of the
// last item written, and records its calls.
struct EchoEngine {
  Calls calls;
  std::mutex mu;
  int64_t last_status = 0;  // guarded by mu
  // Set before Start, since the test writes it without taking mu.
  bool silent = false;      // reads return nothing
  ActionTable Table() {
    ActionTable t;
    t[EventUsrResLoad] = [this](const std::string&, const ActMsg& m) {
      calls.Add("load " + std::to_string(m.PsrId) + " " + m.PsrKey);
      return ActResult{};
    };
    t[EventUsrResUnload] = [this](const std::string&, const ActMsg& m) {
      calls.Add("unload " + std::to_string(m.PsrId));
      return ActResult{};
    };
    t[EventUsrNew] = [this](const std::string& hdl, const ActMsg& m) {
      std::string ids;
      for (int id : m.PersonIds) ids += std::to_string(id) + ",";
      calls.Add("create " + hdl + " ids=" + ids);
      ActResult r;
      // The worker keeps this handle and passes it to later actions as a std::any, which is why
      // write, read and destroy can be tied to this create by the text "engine-1".
      r.resp.WrapperHdl = std::string("engine-1");
      return r;
    };
    t[EventUsrWrite] = [this](const std::string&, const ActMsg& m) {
      // mu pairs this write with the status used in the read action. With several items in one
      // write the last one wins, and a write without items leaves the earlier status in place.
      std::lock_guard lk(mu);
      for (const auto& d : m.DeliverData) last_status = d.DataStatus;
      // The value form of any_cast throws when the handle holds anything but a std::string, so
      // each recorded write also proves the type of the handle.
      calls.Add("write " + std::any_cast<std::string>(m.WrapperHdl));
      return ActResult{};
    };
    t[EventUsrRead] = [this](const std::string&, const ActMsg&) {
      calls.Add("read");
      ActResult r;
      std::lock_guard lk(mu);
      if (!silent) {
        // Echoing the status lets the input steer the session: input status 0 gives a result that
        // leaves it running, status 2 gives the end result. The "seq" of 77 is there to be
        // overwritten by the worker, while "p" must pass through.
        r.resp.DeliverData.push_back(
            DataMeta{"result", "text", kText, last_status, 0, {{"seq", "77"}, {"p", "1"}}});
      }
      return r;
    };
    t[EventUsrDebug] = [this](const std::string&, const ActMsg&) {
      calls.Add("debug");
      ActResult r;
      r.resp.Debug = "engine debug";
      return r;
    };
    t[EventUsrDel] = [this](const std::string&, const ActMsg& m) {
      // The pointer form of any_cast gives null instead of throwing, so a handle that is not a
      // string is recorded as "?" and shows up in the comparison of calls.
      const auto* h = std::any_cast<std::string>(&m.WrapperHdl);
      calls.Add("destroy " + (h ? *h : std::string("?")));
      return ActResult{};
    };
    return t;
  }
};

// The expected output carries encoding=utf8, which the worker adds to the attributes of a result
// of that name. Session() adds the header sid=sid-1 unless the caller gave its own sid.
LoaderInput TextSession(StrMap headers = {}) {
  return Session(LoaderInput::STREAM, {Desc("result", kText, {{"encoding", "utf8"}})},
                 std::move(headers));
}

// Follows one session from the resource load to the unload and compares the whole list of engine
// calls, so an extra, missing or swapped call fails the test.
TEST(StreamWorkerTest, ResourcesAndCreateComeFirstThenOneReadPerWrite) {
  Harness h;
  EchoEngine eng;
  // The queue holds its one response before Start, so the load has nothing to wait for. The 7 can
  // be traced through the calls: "load 7 k7", "ids=7," at create and "unload 7" at the end.
  auto q = std::make_shared<RespQueue>(10);
  q->Push(Resp{"k7", "data", 7, {}});
  SessionSettings ss;
  ss.res_per_timeout_ms = 5000;
  // The count of 1 in the fetch also switches the fetch hook on: Harness::Start installs it for
  // counts above zero.
  ASSERT_EQ(h.Start(eng.Table(), TextSession(), ss, ResourceFetch{q, 1}).code, 0);
  // Resource load and create happen before any input exists.
  ASSERT_TRUE(Eventually([&] { return eng.calls.Has("create hdl-1 ids=7,"); }));
  EXPECT_EQ(eng.calls.All(), (std::vector<std::string>{"load 7 k7", "create hdl-1 ids=7,"}));

  // Status 0 comes back as the result's status, so the session stays open for the second frame.
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 0, "a")}).code, 0);
  auto first = h.Next();
  ASSERT_EQ(first.size(), 1u);
  // Two numberings run side by side: FrameId starts at 0 and the "seq" attribute at 1, so the
  // first result has 0 and "1", the second 1 and "2".
  EXPECT_EQ(first[0].FrameId, 0u);
  EXPECT_EQ(first[0].Desc->attribute.at("seq"), "1");  // the engine's "seq" is replaced
  EXPECT_EQ(first[0].Desc->attribute.at("p"), "1");
  EXPECT_EQ(first[0].Desc->attribute.at("encoding"), "utf8");
  EXPECT_EQ(*first[0].Data, "text");

  ASSERT_EQ(h.Send(1, {Pl("in", kText, 2, 2, "b")}).code, 0);
  auto second = h.Next();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].FrameId, 1u);
  EXPECT_EQ(second[0].Desc->attribute.at("seq"), "2");
  EXPECT_EQ(second[0].Status, 2);
  // The wait must come before the calls are compared, because debug, destroy and unload follow the
  // last result and could still be under way when Next() returns.
  ASSERT_TRUE(h.WaitEnd());  // an end result ends the session
  EXPECT_EQ(eng.calls.All(),
            (std::vector<std::string>{"load 7 k7", "create hdl-1 ids=7,", "write engine-1", "read",
                                      "write engine-1", "read", "debug", "destroy engine-1",
                                      "unload 7"}));
  EXPECT_FALSE(h.inst_->checkExcp().err);
  EXPECT_TRUE(h.span_->Has("AILoader:wrapperDebug=engine debug"));
  // Items sent up and items sent down, as the harness's event_log hook writes them: two inputs and
  // two results.
  EXPECT_EQ(h.events(), (std::vector<std::string>{"2/2"}));
}

// Three writes with statuses 0, 1 and 2 lead to a single read after the third. Its result is the
// first of the session, hence FrameId 0, and it echoes status 2, which ends the session.
TEST(StreamWorkerTest, RealTimeReadOffReadsOnlyAfterTheLastInput) {
  Harness h;
  h.settings().real_time_read = false;
  EchoEngine eng;
  ASSERT_EQ(h.Start(eng.Table(), TextSession()).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 0, "a")}).code, 0);
  ASSERT_EQ(h.Send(1, {Pl("in", kText, 2, 1, "b")}).code, 0);
  ASSERT_EQ(h.Send(2, {Pl("in", kText, 3, 2, "c")}).code, 0);
  auto out = h.Next();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FrameId, 0u);
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(eng.calls.All(),
            (std::vector<std::string>{"create hdl-1 ids=", "write engine-1", "write engine-1",
                                      "write engine-1", "read", "debug", "destroy engine-1"}));
}

// An engine that has nothing to say after the last input must not hold the worker in a read loop.
// The harness shortens the pause between empty reads to 1 ms, which keeps 102 of them quick.
TEST(StreamWorkerTest, AfterTheLastInputEmptyReadsGiveUpAfter102) {
  Harness h;
  h.UseFakeInputClock();
  EchoEngine eng;
  eng.silent = true;
  ASSERT_EQ(h.Start(eng.Table(), TextSession()).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "a")}).code, 0);
  // This wait accepts more than 102 so that it cannot miss the number. The exact count is checked
  // further down, once the worker is asleep in its input wait and can add no reads.
  ASSERT_TRUE(Eventually([&] { return eng.calls.Count("read") >= 102; }));
  // The cycle gave up without finishing: the worker waits for input again, reading no more.
  ASSERT_TRUE(Eventually([&] { return h.clock_.sleepers() == 1; }));
  EXPECT_EQ(eng.calls.Count("read"), 102);
  // Giving up on reads is no error and no end: the record still has its worker until the client's
  // exception and the clock step below.
  EXPECT_TRUE(h.inst_->worker_running());
  (void)h.inst_->DataException(nullptr);  // the client ends the session
  h.clock_.Advance(1s);                   // the input wait ends and sees the session gone
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(h.inst_->checkExcp().code, frame::kInstNotActive);
  EXPECT_TRUE(eng.calls.Has("destroy engine-1"));
}

// Each case breaks one action, either by making it fail or by taking it out of the table, and
// checks that the same code reaches the record, the span, a waiting request and the metric.
TEST(StreamWorkerTest, EngineFailuresEndTheSessionWithTheCoreCodes) {
  struct Case {
    const char* name;
    int event;  // the action replaced or removed
    bool remove;
    int code;
    // A failing action gives its text with ";code=5" appended. A missing action has no engine
    // code, so its text stands without a suffix.
    std::string text;
    // Whether debug and destroy must have run. After a failed create there is no engine session to
    // take down, so neither is called; in the other cases create succeeded and both are due.
    bool destroyed;
  } cases[] = {
      {"create", EventUsrNew, false, frame::kEngineCreate, "engine says no;code=5", false},
      {"write", EventUsrWrite, false, frame::kEngineWrite, "engine says no;code=5", true},
      {"read", EventUsrRead, false, frame::kEngineRead, "engine says no;code=5", true},
      {"no write", EventUsrWrite, true, frame::kEngineWrite,
       "there is no register EventWrite by Register()", true},
      {"no read", EventUsrRead, true, frame::kEngineRead,
       "there is no register EventRead by Register()", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    EchoEngine eng;
    ActionTable t = eng.Table();
    if (c.remove) {
      t.erase(c.event);
    } else {
      t[c.event] = [](const std::string&, const ActMsg&) { return Fail(5, "engine says no"); };
    }
    ASSERT_EQ(h.Start(t, TextSession()).code, 0);
    // A failing create ends the session before any input is looked at, so that case sends none.
    // The others need one frame to reach the write and the read.
    if (c.event != EventUsrNew) {
      ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 0, "a")}).code, 0);
    }
    ASSERT_TRUE(h.WaitEnd());
    CodeErr ex = h.inst_->checkExcp();
    EXPECT_EQ(ex.code, c.code);
    EXPECT_EQ(ex.err.text(), c.text);
    EXPECT_EQ(eng.calls.Has("debug"), c.destroyed);
    EXPECT_EQ(eng.calls.Has("destroy engine-1"), c.destroyed);
    EXPECT_TRUE(h.span_->Has("AILoader:ret=" + std::to_string(c.code)));
    // A request waiting for results wakes up and answers with the error.
    ServiceInst::RespResult r = h.inst_->DataResp(1000, nullptr);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(h.metrics(), (std::vector<std::string>{"label ret=" + std::to_string(c.code) +
                                                     " sid=sid-1 gray=false"}));
  }
}

// Create is optional, unlike write and read, whose absence is an error. The handle passed on must
// then be a std::any holding an empty string: an empty std::any would make the write action throw
// and destroy record "?".
TEST(StreamWorkerTest, WithoutCreateTheLoopRunsAndDestroyGetsTheEmptyHandle) {
  Harness h;
  EchoEngine eng;
  ActionTable t = eng.Table();
  t.erase(EventUsrNew);
  ASSERT_EQ(h.Start(t, TextSession()).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "a")}).code, 0);
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(eng.calls.All(), (std::vector<std::string>{"write ", "read", "debug", "destroy "}));
}

TEST(StreamWorkerTest, ClientEndWhileIdleRecordsInactiveAndStillDestroys) {
  Harness h;
  h.UseFakeInputClock();
  EchoEngine eng;
  ASSERT_EQ(h.Start(eng.Table(), TextSession()).code, 0);
  ASSERT_TRUE(Eventually([&] { return eng.calls.Has("create hdl-1 ids="); }));
  // Without this wait the clock could be advanced before the worker sleeps on it; the step would
  // then be lost and the worker would go on waiting.
  h.clock_.WaitForSleepers(1);            // the worker waits for input
  (void)h.inst_->DataException(nullptr);  // an "AIExcp" request
  h.clock_.Advance(1s);
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(h.inst_->checkExcp().code, frame::kInstNotActive);
  EXPECT_TRUE(eng.calls.Has("debug"));
  EXPECT_TRUE(eng.calls.Has("destroy engine-1"));
  // The metric carries the worker's own outcome, not the request side's 10101: an empty input
  // read (10300), or nothing when the loop had not started yet.
  ASSERT_EQ(h.metrics().size(), 1u);
  const std::string m = h.metrics()[0];
  EXPECT_TRUE(m == "label ret=10300 sid=sid-1 gray=false" ||
              m == "label ret=0 sid=sid-1 gray=false")
      << m;
}

// The reclaim (the release callback stops the worker) ends the worker's input wait at once: the
// clock of that wait never moves here.
TEST(StreamWorkerTest, ReclaimWakesTheInputWaitAtOnce) {
  Harness h;
  h.UseFakeInputClock();
  EchoEngine eng;
  ASSERT_EQ(h.Start(eng.Table(), TextSession()).code, 0);
  ASSERT_TRUE(Eventually([&] { return eng.calls.Has("create hdl-1 ids="); }));
  h.clock_.WaitForSleepers(1);
  // As the fake clock stands still, a true result shows that the stop request itself woke the
  // worker, not the end of its 1 s wait.
  EXPECT_TRUE(StopWorker(*h.inst_, 20s));
  EXPECT_TRUE(eng.calls.Has("destroy engine-1"));
}

// The record and the metric can differ on purpose: the record keeps the client's 10101, the metric
// reports how the worker itself fared.
TEST(StreamWorkerTest, MetricOfAGoodSessionIsZeroEvenWhenTheClientEndedItFirst) {
  Harness h;
  h.settings().gray = true;
  EchoEngine eng;
  // Holds the worker inside destroy, so that the client's end is recorded while the session's
  // result is already out but the worker has not finished.
  std::atomic<bool> hold{true};
  ActionTable t = eng.Table();
  // The original action is copied out first and captured by value. Looking it up in the table from
  // inside the new action would find the new action itself.
  auto del = t[EventUsrDel];
  t[EventUsrDel] = [&, del](const std::string& hdl, const ActMsg& m) {
    (void)base::Eventually([&] { return !hold; }, 60s);
    return del(hdl, m);
  };
  ASSERT_EQ(h.Start(t, TextSession()).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "a")}).code, 0);
  // Taking the result before DataException fixes the order: the worker's good outcome exists
  // before the client's end is recorded.
  ASSERT_EQ(h.Next().size(), 1u);
  (void)h.inst_->DataException(nullptr);  // the request side saw the end first: 10101 recorded
  hold = false;
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(h.inst_->checkExcp().code, frame::kInstNotActive);
  EXPECT_EQ(h.metrics(), (std::vector<std::string>{"label ret=0 sid=sid-1 gray=true"}));
}

// The header names the counters to report, separated by semicolons; "other" matches no meter and
// yields nothing. Audio length comes out in whole units of 32000 bytes, rounded down: 64000 gives
// 2 and 31999 gives 0, while the byte counter reports the exact size.
TEST(StreamWorkerTest, MeteringCountsAudioOfOneDecodedStream) {
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> streams;  // audio bytes per stream
    std::vector<std::string> want;
  } cases[] = {
      {{{"a", 64000}}, {"audioLen.x=2", "bytes.y=64000"}},
      {{{"a", 31999}}, {"audioLen.x=0", "bytes.y=31999"}},
      {{{"a", 32000}, {"b", 32000}}, {}},
  };
  for (const Case& c : cases) {
    Harness h;
    EchoEngine eng;
    ASSERT_EQ(h.Start(eng.Table(), TextSession({{"meter_param", "audioLen.x;other;bytes.y"}})).code,
              0);
    // All streams go in one request with status 2, so a single write and read end the session.
    // With two audio streams nothing is metered, not even the bytes.
    std::vector<protocol::Payload> pl;
    for (const auto& [name, n] : c.streams)
      pl.push_back(Pl(name, kAudio, 1, 2, std::string(n, 'x')));
    ASSERT_EQ(h.Send(0, pl).code, 0);
    ASSERT_TRUE(h.WaitEnd());
    EXPECT_EQ(h.meters(), c.want);
  }
}

TEST(StreamWorkerTest, PublishedSessionPostsResultsAndEndsItself) {
  Harness h;
  std::mutex mu;
  std::vector<std::string> posts;
  // The hook goes in before Start and is called from the worker's thread, so posts is guarded by
  // its own mutex. Each entry reads items/code/error, and an absent error prints as "<nil>".
  h.hooks().post_back = [&](ServiceInst&, const std::vector<buffer::DataMeta>& items, int code,
                            const frame::Error& err) {
    std::lock_guard lk(mu);
    posts.push_back(std::to_string(items.size()) + "/" + std::to_string(code) + "/" +
                    err.ToString());
  };
  EchoEngine eng;
  SessionSettings ss;
  // A session is published when the settings name a rabbit host and the request asks for
  // downMethod=async; the tests here set both.
  ss.rabbit_host = "rabbit:5672";
  ASSERT_EQ(h.Start(eng.Table(), TextSession({{"downMethod", "async"}}), ss).code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "a")}).code, 0);
  ASSERT_TRUE(h.WaitEnd());
  std::lock_guard lk(mu);
  EXPECT_EQ(posts, (std::vector<std::string>{"1/0/<nil>"}));
  // The result was posted instead of being put in the output buffer, so a later read by a request
  // would find nothing.
  EXPECT_TRUE(h.inst_->outPutData.ReadDataNonBlock().list.empty());
  EXPECT_FALSE(h.inst_->sessAlive());  // ended by its own worker
}

// With a failed create there are no items to deliver, yet one post must still go out, as this is
// how the client learns of the error: zero items, code 10905 and the wrapped engine text.
TEST(StreamWorkerTest, PublishedSessionPostsItsError) {
  Harness h;
  std::mutex mu;
  std::vector<std::string> posts;
  h.hooks().post_back = [&](ServiceInst&, const std::vector<buffer::DataMeta>& items, int code,
                            const frame::Error& err) {
    std::lock_guard lk(mu);
    posts.push_back(std::to_string(items.size()) + "/" + std::to_string(code) + "/" +
                    err.ToString());
  };
  EchoEngine eng;
  ActionTable t = eng.Table();
  t[EventUsrNew] = [](const std::string&, const ActMsg&) { return Fail(3, "no"); };
  SessionSettings ss;
  ss.rabbit_host = "rabbit:5672";
  ASSERT_EQ(h.Start(t, TextSession({{"downMethod", "async"}}), ss).code, 0);
  ASSERT_TRUE(h.WaitEnd());
  std::lock_guard lk(mu);
  EXPECT_EQ(posts, (std::vector<std::string>{"0/10905/no;code=3"}));
  EXPECT_TRUE(h.log_.Contains("request fail with downMethod async"));
}

// An engine of asynchronous mode written here: writes are answered in order from one delivery
// thread of its own, through the session's result queue.
struct AsyncEngine {
  Calls calls;
  base::Chan<std::pair<std::string, ActMsg>> jobs{100};
  std::function<void(const std::string& hdl, const ActMsg& m)> answer;
  std::thread delivery{[this] {
    while (auto j = jobs.Pop()) answer(j->first, j->second);
  }};
  ~AsyncEngine() {
    // Closing the channel ends the Pop loop; joining without it would wait forever on a thread
    // blocked in Pop.
    jobs.Close();
    delivery.join();
  }
  ActionTable Table() {
    ActionTable t;
    t[EventUsrNew] = [](const std::string&, const ActMsg&) { return ActResult{}; };
    t[EventUsrWrite] = [this](const std::string& hdl, const ActMsg& m) {
      calls.Add("write");
      // The write returns at once and the answer comes later from the delivery thread. One thread
      // and one channel keep the answers in the order of the writes.
      jobs.Push({hdl, m});
      return ActResult{};
    };
    t[EventUsrRead] = [this](const std::string&, const ActMsg&) {
      calls.Add("read");  // never called in asynchronous mode
      return ActResult{};
    };
    t[EventUsrDel] = [this](const std::string&, const ActMsg&) {
      calls.Add("destroy");
      return ActResult{};
    };
    return t;
  }
};

// Finds the session's queue by its handle and drops the message when the session has already let
// it go. The delivery lock covers both the push and the release, so no other delivery that takes
// this lock can slip in between the last message and the end of the queue.
void Deliver(const std::string& hdl, ActMsg m, bool last) {
  ChanResult q = QueryChan(hdl);
  if (!q.amc) return;
  std::lock_guard lk(q.amc->delivery_mu());
  q.amc->Push(std::move(m));
  if (last) (void)FreeChan(hdl);
}

TEST(StreamWorkerTest, AsynchronousResultsArriveInOrderAndEndTheSession) {
  Harness h;
  h.settings().async_mode = true;
  AsyncEngine eng;
  eng.answer = [](const std::string& hdl, const ActMsg& m) {
    ActMsg r;
    for (const auto& d : m.DeliverData) {
      r.DeliverData.push_back(DataMeta{"result", d.Data, kText, d.DataStatus, 0, {}});
    }
    // Status 2 on the last item of a write marks the final answer, after which the queue is freed.
    Deliver(hdl, r, m.DeliverData.back().DataStatus == 2);
  };
  // The handle "async-1" doubles as the name of the result queue, which is how Deliver() and the
  // final QueryChan() find it.
  ASSERT_EQ(h.Start(eng.Table(), TextSession(), {}, {}, "v2", "async-1").code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 0, "one")}).code, 0);
  ASSERT_EQ(h.Send(1, {Pl("in", kText, 2, 1, "two")}).code, 0);
  ASSERT_EQ(h.Send(2, {Pl("in", kText, 3, 2, "three")}).code, 0);
  ASSERT_TRUE(h.WaitEnd());
  std::vector<std::string> got;
  // Results stay readable after the worker's end, so the buffer is drained here until a read
  // reports no more. The engine set no "seq" at all; the numbers 1 to 3 come from the worker.
  for (;;) {
    buffer::ReadResult r = h.inst_->outPutData.ReadDataNonBlock();
    if (!r.ok()) break;
    for (const auto& item : r.list)
      got.push_back(*item.Data + "/" + item.Desc->attribute.at("seq"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one/1", "two/2", "three/3"}));
  EXPECT_FALSE(h.inst_->checkExcp().err);
  EXPECT_EQ(eng.calls.Count("read"), 0);
  // The queue must be gone from the shared registry once the session is over, otherwise the same
  // handle could not be used again.
  EXPECT_EQ(QueryChan("async-1").err, errInvalid);
}

// Both cases end with the same code, so the text is what tells an error delivered by the engine
// from the worker's own timeout after 100 ms.
TEST(StreamWorkerTest, AsynchronousErrorAndSilenceEndTheSession) {
  struct Case {
    const char* name;
    bool silent;
    int code;
    std::string text;
  } cases[] = {
      {"error", false, frame::kEngineAsyncResult, "engine broke;code=4"},
      {"silence", true, frame::kEngineAsyncResult, "wait async result timeout, session timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings().async_mode = true;
    h.settings().async_wait = 100ms;
    AsyncEngine eng;
    eng.answer = [&c](const std::string& hdl, const ActMsg&) {
      if (c.silent) return;
      ActMsg r;
      r.AsyncCode = 4;
      r.AsyncErr = frame::Error::New("engine broke");
      // Passing last=true frees the queue right behind the error, so the error is the final
      // message of the session.
      Deliver(hdl, r, true);
    };
    ASSERT_EQ(
        h.Start(eng.Table(), TextSession(), {}, {}, "v2", std::string("silent-") + c.name).code, 0);
    ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "x")}).code, 0);
    ASSERT_TRUE(h.WaitEnd());
    CodeErr ex = h.inst_->checkExcp();
    EXPECT_EQ(ex.code, c.code);
    EXPECT_EQ(ex.err.text(), c.text);
    EXPECT_TRUE(eng.calls.Has("destroy"));
  }
}

TEST(StreamWorkerTest, AsynchronousQueueTakenAlreadyGives10105) {
  Harness h;
  h.settings().async_mode = true;
  AsyncEngine eng;
  // Occupies the name in the registry before the session asks for it. The test owns this entry and
  // frees it at the end, so that later users of the name are not affected.
  ChanResult taken = AllocChan("dup-1");
  ASSERT_TRUE(taken.amc);
  // Start still answers 0: the clash is found by the worker afterwards, so it appears in the
  // record's exception and not in the reply to the load.
  ASSERT_EQ(h.Start(eng.Table(), TextSession(), {}, {}, "v2", "dup-1").code, 0);
  ASSERT_TRUE(h.WaitEnd());
  CodeErr ex = h.inst_->checkExcp();
  EXPECT_EQ(ex.code, frame::kAsyncChanRepeat);
  EXPECT_EQ(ex.err, errRepeat);
  (void)FreeChan("dup-1");
}

TEST(StreamWorkerTest, ReclaimEndsAnAsynchronousWaitAtOnce) {
  Harness h;
  h.settings().async_mode = true;
  h.settings().async_wait = 600s;  // far beyond the test: only the reclaim can end the wait
  AsyncEngine eng;
  eng.answer = [](const std::string&, const ActMsg&) {};  // never answers
  ASSERT_EQ(h.Start(eng.Table(), TextSession(), {}, {}, "v2", "reclaim-1").code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 1, 2, "x")}).code, 0);
  // Stopping before the write would test the input wait instead. Once the last input is written,
  // the worker has just the engine's answer left to wait for.
  ASSERT_TRUE(Eventually([&] { return eng.calls.Has("write"); }));
  EXPECT_TRUE(StopWorker(*h.inst_, 20s));  // as the release callback does
  EXPECT_TRUE(eng.calls.Has("destroy"));
}

// A published session's worker hands its record back to a real pool by itself.
TEST(StreamWorkerTest, PublishedSessionReturnsItsRecordToThePool) {
  // The session manager's 100 s timeout runs on this clock, which is not advanced, so a timeout
  // cannot be what returns the record.
  base::FakeClock clock;
  auto sm = brask::server::NewSessionManager({
      brask::server::WithSessionManagerTaskSize(1),
      brask::server::WithSessionManagerTaskChannelSize(10),
      brask::server::WithSessionManagerMaxLic(1),
      brask::server::WithSessionManagerBestLic(1),
      brask::server::WithSessionManagerTimeout(100s),
      brask::server::WithSessionManagerRollTime(100s),
      brask::server::WithSessionManagerClock(clock),
  });
  ASSERT_TRUE(sm.ok()) << sm.status().text();
  // The pool is declared after env, posts, the engine and the counters, and so is destroyed before
  // them; its worker uses them through hooks and actions.
  auto env = std::make_shared<WorkerEnv>();
  std::atomic<int> posts{0};
  env->hooks.post_back = [&](ServiceInst&, const std::vector<buffer::DataMeta>&, int,
                             const frame::Error&) { ++posts; };
  EchoEngine eng;
  PoolTools tools;
  tools.cache = *sm;
  tools.set_lb_type = [](const std::string&) {};
  PoolOptions opt;
  opt.settings.rabbit_host = "rabbit:5672";
  opt.hooks.worker = MakeWorker(env);
  AppCounters counters;
  opt.counters = &counters;
  Manager pool;
  ASSERT_EQ(pool.Init(1, 1, eng.Table(), tools, opt).code, 0);
  InstResult a = pool.Acquire("pub-1", {});
  ASSERT_TRUE(a.inst);
  // The pool's single record is now in use. Nothing below releases it from the request side, so a
  // free count of 1 later can come only from the worker.
  EXPECT_EQ(TEST_Peer::free_count(pool), 0u);
  LoaderInput in = TextSession({{"downMethod", "async"}});
  ASSERT_EQ(a.inst->ResLoad(nullptr, &in, nullptr, "v2").code, 0);
  LoaderInput frame;
  frame.pl = {Pl("in", kText, 1, 2, "x")};
  ASSERT_EQ(a.inst->DataReq(&frame, nullptr).code, 0);
  EXPECT_TRUE(Eventually([&] { return TEST_Peer::free_count(pool) == 1u; }));
  // A record is handed back after its result was posted, so the count is already final here, and
  // exactly one post must have been made.
  EXPECT_EQ(posts.load(), 1);
  EXPECT_TRUE(pool.isHistory("pub-1"));
  pool.Fini();
}

// The engine's code is appended as ";code=N" whatever the error holds: an absent error contributes
// an empty text, and negative codes keep their sign.
TEST(StreamWorkerTest, EventUsrErrWrapsTheEngineCode) {
  EXPECT_EQ(eventUsrErr(12, frame::Error::New("bad")).text(), "bad;code=12");
  EXPECT_EQ(eventUsrErr(-1, frame::Error()).text(), ";code=-1");
}

}  // namespace
}  // namespace vemor::instance
