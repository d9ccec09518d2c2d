// The one-shot worker over engine actions written here: order of calls, result descriptions and
// checks, errors, asynchronous results.
#include <gtest/gtest.h>

#include "vemor/codec/codec.h"
#include "vemor/instance/async_chan.h"
#include "vemor/instance/worker.h"
#include "vemor/instance/worker_test_util.h"

namespace vemor::instance {
namespace {

using namespace std::chrono_literals;
using protocol::LoaderInput;
using testing::Calls;
using testing::Desc;
using testing::Fail;
using testing::Harness;
using testing::Pl;
using testing::Session;

// Each test starts a worker through Harness with an action table, sends input or a bare start
// signal, and checks the outcome after WaitEnd. OnceEngine writes its calls down as plain strings,
// so order and arguments are compared together. Errors are read back through checkExcp, results
// through the output buffer. The asynchronous test uses its own action instead, which starts a
// thread that answers through the queue of the handle.
constexpr int kText = 0, kAudio = 1;

// An engine whose one-shot execution answers with `results` and records what it was given.
struct OnceEngine {
  Calls calls;
  // Key and type match what OnceSession expects by default. The attribute k=v differs on purpose
  // from the expected k=expected, which shows whose value reaches the output.
  std::vector<DataMeta> results = {DataMeta{"once", "xyz", kText, 3, 9, {{"k", "v"}}}};
  // The actions capture this, so the engine must stay alive while they can be called. They read
  // results at call time, so a test may still change it after building the table.
  ActionTable Table() {
    ActionTable t;
    t[EventUsrResLoad] = [this](const std::string&, const ActMsg& m) {
      calls.Add("load " + std::to_string(m.PsrId));
      return ActResult{};
    };
    t[EventUsrResUnload] = [this](const std::string&, const ActMsg& m) {
      calls.Add("unload " + std::to_string(m.PsrId));
      return ActResult{};
    };
    t[EventUsrOnceExec] = [this](const std::string& hdl, const ActMsg& m) {
      std::string in;
      for (const auto& d : m.DeliverData) in += d.DataId + ":" + d.Data + ";";
      std::string ids;
      for (int id : m.PersonIds) ids += std::to_string(id) + ",";
      calls.Add("exec " + hdl + " ids=" + ids + " in=" + in +
                " ctrl=" + (m.Params.count("ctrl") ? m.Params.at("ctrl") : ""));
      ActResult r;
      r.resp.DeliverData = results;
      // An explicit std::string, because the any_cast<std::string> in the test would throw on a
      // stored const char*.
      r.resp.WrapperHdl = std::string("once-engine");
      return r;
    };
    return t;
  }
};

// One expected text output named "once" and the parameter ctrl=c1, which the recorded exec line
// repeats.
LoaderInput OnceSession(std::vector<protocol::MetaDesc> expect = {
                            Desc("once", kText, {{"encoding", "utf8"}, {"k", "expected"}})}) {
  return Session(LoaderInput::ONCE, std::move(expect), {}, {{"ctrl", "c1"}});
}

TEST(OnceWorkerTest, RunsOnceAfterTheStartSignalAndDescribesItsResults) {
  Harness h;
  OnceEngine eng;
  auto q = std::make_shared<RespQueue>(10);
  // Id 4 is what ties the steps together: it must show up in the load call, in the ids given to
  // exec and in the unload call.
  q->Push(Resp{"k", "d", 4, {}});
  SessionSettings ss;
  ss.res_per_timeout_ms = 5000;
  ASSERT_EQ(h.Start(eng.Table(), OnceSession(), ss, ResourceFetch{q, 1}).code, 0);
  std::this_thread::sleep_for(20ms);     // real time in which nothing may run
  EXPECT_TRUE(eng.calls.All().empty());  // nothing before the request's start signal
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "abc")}, LoaderInput::ONCE).code, 0);
  auto out = h.Next();
  // Needed before the calls are compared: the unload happens as the worker's calculation returns,
  // after the output was sent, so Next() can come back before it is recorded.
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_EQ(eng.calls.All(), (std::vector<std::string>{
                                 "load 4", "exec hdl-1 ids=4, in=in:abc; ctrl=c1", "unload 4"}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].Data, "xyz");
  EXPECT_EQ(out[0].FrameId, 9u);
  EXPECT_EQ(out[0].Status, 3);
  // The expected output's attributes only, then "seq" "0" and the status.
  EXPECT_EQ(out[0].Desc->attribute,
            (StrMap{{"encoding", "utf8"}, {"k", "expected"}, {"seq", "0"}, {"status", "3"}}));
  EXPECT_EQ(std::any_cast<std::string>(h.inst_->work().wrapperHdl), "once-engine");
  EXPECT_FALSE(h.inst_->checkExcp().err);
  EXPECT_TRUE(h.span_->Has("AILoader:wrapperExecTime=cost(ms):"));
  EXPECT_EQ(h.events(), (std::vector<std::string>{"1/1"}));
}

// Every case breaks one thing in an otherwise working engine and names the code, error text and
// log message that must follow.
TEST(OnceWorkerTest, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(ActionTable&, OnceEngine&)> change;
    int code;
    std::string text;
    std::string log;
  } cases[] = {
      {"unknown key",
       [](ActionTable&, OnceEngine& e) {
         // The session expects only "once", so the lookup of "other" finds nothing.
         e.results = {DataMeta{"other", "x", kText, 3, 0, {}}};
       },
       frame::kInvalidOutput, "wrapper output data invalid(key or type)", "invalid expect"},
      {"wrong type",
       [](ActionTable&, OnceEngine& e) {
         // The key is right but the type is 1 where 0 is expected. Code and text equal those of
         // the unknown key; only the log message differs.
         e.results = {DataMeta{"once", "x", kAudio, 3, 0, {}}};
       },
       frame::kInvalidOutput, "wrapper output data invalid(key or type)", "invalid expect type"},
      {"no action", [](ActionTable& t, OnceEngine&) { t.erase(EventUsrOnceExec); },
       frame::kNilRegEvent, "can't find reg event to exec request",
       "noneSessCalc can't find OnceExec Event to call"},
      {"exec fails",
       [](ActionTable& t, OnceEngine&) {
         // The engine's 7 appears in the text only; the request itself reports kEngineExec.
         t[EventUsrOnceExec] = [](const std::string&, const ActMsg&) { return Fail(7, "bad"); };
       },
       frame::kEngineExec, "bad;code=7", "OnceExec action fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    OnceEngine eng;
    ActionTable t = eng.Table();
    // Runs before Start, so the worker is given the changed table.
    c.change(t, eng);
    ASSERT_EQ(h.Start(t, OnceSession()).code, 0);
    ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "abc")}, LoaderInput::ONCE).code, 0);
    ASSERT_TRUE(h.WaitEnd());
    CodeErr ex = h.inst_->checkExcp();
    EXPECT_EQ(ex.code, c.code);
    EXPECT_EQ(ex.err.text(), c.text);
    // The surrounding quotes make the match exact: without them "invalid expect" would also be
    // found inside "invalid expect type".
    EXPECT_TRUE(h.log_.Contains("\"" + c.log + "\"")) << h.log_.Text();
    EXPECT_TRUE(h.inst_->outPutData.ReadDataNonBlock().list.empty());  // nothing written
    // A reader asking for the response must get the same code as the one stored on the instance.
    ServiceInst::RespResult r = h.inst_->DataResp(1000, nullptr);
    EXPECT_EQ(r.code, c.code);
  }
}

TEST(OnceWorkerTest, NoInputGivesInvalidData) {
  Harness h;
  h.UseFakeInputClock();
  OnceEngine eng;
  ASSERT_EQ(h.Start(eng.Table(), OnceSession()).code, 0);
  h.inst_->OfferOnceTrig();     // a start signal without payloads
  // Advancing the clock before the read is asleep could leave it waiting for a second that never
  // passes.
  h.clock_.WaitForSleepers(1);  // the input read waits its second
  h.clock_.Advance(1s);
  ASSERT_TRUE(h.WaitEnd());
  CodeErr ex = h.inst_->checkExcp();
  EXPECT_EQ(ex.code, frame::kInvalidData);
  EXPECT_EQ(ex.err, frame::ErrorInvalidData);
  // Not even a resource load is recorded, because the read fails ahead of that step.
  EXPECT_TRUE(eng.calls.All().empty());
}

TEST(OnceWorkerTest, OtherExpectedTypeIsRefusedAtStart) {
  Harness h;
  OnceEngine eng;
  // Type 4 is turned down by Start itself, so no input is sent and the engine is never reached.
  CodeErr st = h.Start(eng.Table(), OnceSession({Desc("x", 4)}));
  EXPECT_EQ(st.code, frame::kInvalidData);
}

TEST(OnceWorkerTest, V1MakesTheResultStreamAndKeepsItsRateWithoutAnExpectedOne) {
  ASSERT_TRUE(codec::CodecInit().ok());
  Harness h;
  OnceEngine eng;
  std::string pcm(3200, '\x01');
  eng.results = {DataMeta{"audio", pcm, kAudio, 3, 0, {{"sample_rate", "16000"}}}};
  // No expected output is given, and the requested rate of 8000 differs from the 16000 the engine
  // reports. Resampling would therefore change the 3200 bytes, which the test compares unchanged.
  protocol::LoaderInput in = Session(LoaderInput::ONCE, {}, {}, {{"aue", "raw"}, {"rate", "8000"}});
  ASSERT_EQ(h.Start(eng.Table(), in, {}, {}, "v1").code, 0);
  ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "abc")}, LoaderInput::ONCE).code, 0);
  auto out = h.Next();
  ASSERT_TRUE(h.WaitEnd());
  EXPECT_FALSE(h.inst_->checkExcp().err) << h.inst_->checkExcp().err.text();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].Data, pcm);  // not resampled: no expected rate is known
  // With no expected attributes to copy, only the two added ones remain; the engine's sample_rate
  // is not passed on.
  EXPECT_EQ(out[0].Desc->attribute, (StrMap{{"seq", "0"}, {"status", "3"}}));
  EXPECT_TRUE(h.inst_->work().outdpar.empty());
}

// The action returns an empty result at once and the real answer comes, or fails to come, from
// another thread. The four cases are a result, an error inside the message, a queue closed empty
// and no answer at all.
TEST(OnceWorkerTest, AsynchronousResultFromAnEngineThread) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> deliver;  // run on a thread of the engine
    int code;
    std::string text;
    std::string data;
  } cases[] = {
      {"result",
       [](const std::string& hdl) {
         ActMsg m;
         m.DeliverData = {DataMeta{"once", "late", kText, 3, 0, {}}};
         ChanResult q = QueryChan(hdl);
         // Held over both Push and FreeChan, so delivering and closing form one step for others
         // taking this mutex. q is declared first and so still exists when lk unlocks.
         std::lock_guard lk(q.amc->delivery_mu());
         q.amc->Push(m);
         (void)FreeChan(hdl);
       },
       0, "", "late"},
      {"error",
       [](const std::string& hdl) {
         ActMsg m;
         // The code travels inside the message and ends up in the text as "async bad;code=2".
         m.AsyncCode = 2;
         m.AsyncErr = frame::Error::New("async bad");
         ChanResult q = QueryChan(hdl);
         std::lock_guard lk(q.amc->delivery_mu());
         q.amc->Push(m);
         (void)FreeChan(hdl);
       },
       frame::kEngineAsyncResult, "async bad;code=2", ""},
      {"closed without result", [](const std::string& hdl) { (void)FreeChan(hdl); }, 0, "", ""},
      {"never", [](const std::string&) {}, frame::kEngineAsyncResult,
       "wait async result timeout, session timeout", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.settings().async_mode = true;
    // Bounds the "never" case, which has to run into this timeout; the other cases answer well
    // before it.
    h.settings().async_wait = 200ms;
    std::thread engine_thread;
    ActionTable t;
    t[EventUsrOnceExec] = [&](const std::string& hdl, const ActMsg&) {
      engine_thread = std::thread(c.deliver, hdl);
      return ActResult{};
    };
    // A separate handle per case, since queues are looked up by handle and a leftover one must not
    // affect the next case.
    const std::string hdl = std::string("once-async-") + c.name;
    ASSERT_EQ(h.Start(t, OnceSession(), {}, {}, "v2", hdl).code, 0);
    ASSERT_EQ(h.Send(0, {Pl("in", kText, 0, 3, "abc")}, LoaderInput::ONCE).code, 0);
    ASSERT_TRUE(h.WaitEnd());
    // After WaitEnd the action has already assigned the thread. It must be joined before leaving
    // the scope, as destroying a joinable std::thread ends the program.
    engine_thread.join();
    CodeErr ex = h.inst_->checkExcp();
    EXPECT_EQ(ex.code, c.code);
    EXPECT_EQ(ex.err.text(), c.text);
    if (c.code == 0) {
      auto out = h.inst_->outPutData.ReadDataNonBlock().list;
      std::string data;
      // Joining the data lets "closed without result" pass with an empty list as well as with
      // items that carry no data.
      for (const auto& o : out) data += o.Data.value_or("");
      EXPECT_EQ(data, c.data);
    }
    EXPECT_EQ(QueryChan(hdl).err, errInvalid);  // the queue went with the worker
  }
}

}  // namespace
}  // namespace vemor::instance
