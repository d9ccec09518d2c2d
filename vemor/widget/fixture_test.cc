// The C plug-in form against the fixture engines: missing entry points, failing and scripted
// engines, asynchronous deliveries from the engine's threads, and a crashing engine. Each fixture
// is a "libwrapper.so" of its own directory under VEMOR_FIXTURES_DIR, opened by path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vemor/instance/async_chan.h"
#include "vemor/widget/actions.h"
#include "vemor/widget/call_bracket.h"
#include "vemor/widget/callbacks.h"
#include "vemor/widget/registered_testing.h"
#include "vemor/widget/widget.h"
#include "vemor/widget/wrapper.h"

namespace vemor::widget {
namespace {

using instance::ActMsg;
using instance::DataMeta;

// The result always contains a slash, so dlopen opens that very file and does not search the
// library path. With the variable unset, "async" becomes "./async/libwrapper.so".
std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("VEMOR_FIXTURES_DIR");
  return std::string(dir ? dir : ".") + "/" + name + "/libwrapper.so";
}

// A test control exported by an open fixture.
template <typename Fn>
Fn Control(const std::string& fixture, const char* name) {
  // RTLD_NOLOAD finds the library only if it is already loaded. The control therefore acts on the
  // same instance, with the same globals, as the widget under test, and the result is null when no
  // widget has opened the fixture.
  void* lib = dlopen(FixturePath(fixture).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  void* sym = dlsym(lib, name);
  dlclose(lib);  // drops only the reference taken here
  return reinterpret_cast<Fn>(sym);
}

// Repeats the load and look-up directly and returns the loader's own error text, or an empty
// string on success. Tests build their expected messages from it, so they don't depend on how the
// loader words a missing symbol.
std::string Loader(const std::string& path, const char* sym) {
  void* lib = dlopen(path.c_str(), RTLD_NOW);
  if (lib == nullptr) return dlerror();
  // Clears any earlier error, so the text read after dlsym belongs to this look-up.
  dlerror();
  void* p = dlsym(lib, sym);
  // Read before dlclose, which can replace the pending error text.
  std::string err = p ? "" : dlerror();
  dlclose(lib);
  return err;
}

TEST(FixtureOpenTest, MissingEntryPointNamesTheFirstInResolutionOrder) {
  struct Case {
    const char* fixture;
    const char* missing;
  } cases[] = {{"missing_setctrl", "wrapperSetCtrl"},
               {"missing_fini_debug", "wrapperFini"},
               {"missing_version", "wrapperVersion"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string loader_text = Loader(FixturePath(c.fixture), c.missing);
    // Guards the fixture itself: if it did export the symbol, the loader text would be empty and
    // the comparison below would prove nothing.
    ASSERT_NE(loader_text.find(c.missing), std::string::npos) << loader_text;
    WidgetC w;
    base::Status s = w.OpenPath(FixturePath(c.fixture));
    EXPECT_EQ(s.text(),
              std::string("wrapper.open: load symbol ") + c.missing + " failed, " + loader_text);
    // The library was closed again and no entry point stays reachable.
    EXPECT_EQ(engineVersion(), "");
    // With no engine open, the action answers -1 by itself instead of calling through a missing
    // entry point.
    EXPECT_EQ(RegisteredActions(w).engineFini().code, -1);
  }
}

TEST(FixtureOpenTest, LibraryNotLoadable) {
  const std::string path = "/nonexistent-dir/libwrapper.so";
  WidgetC w;
  base::Status s = w.OpenPath(path);
  // The end of the message is the dynamic loader's text for a missing file, so this expectation is
  // tied to the wording of glibc.
  EXPECT_EQ(s.text(), "wrapper.open: load library " + path + "failed, " + path +
                          ": cannot open shared object file: No such file or directory");
}

TEST(FixtureOpenTest, BareNameNotOnTheSearchPath) {
  WidgetC w;  // this program's library path holds no libwrapper.so
  EXPECT_EQ(w.Open().text(),
            "wrapper.open: load library libwrapper.sofailed, libwrapper.so: cannot open shared "
            "object file: No such file or directory");
}

TEST(FixtureInitTest, FailingInitReportsItsTextAndAStartFailure) {
  int failures = 0;
  // The second option is the start-failure hook; counting its calls shows that one failed init
  // reports exactly once.
  WidgetC w(ActionOptions{nullptr, [&] { ++failures; }});
  ASSERT_TRUE(w.OpenPath(FixturePath("init_fail")).ok());
  instance::ActStatus s = RegisteredActions(w).engineInit({{"k", "v"}});
  EXPECT_EQ(s.code, 10);
  EXPECT_EQ(s.err.text(), "init failed");
  EXPECT_EQ(failures, 1);
  // A failed init does not close the library: its version can still be asked for.
  EXPECT_EQ(w.Version(), "stub 1");
}

// Opens the scripted engine for each test and fetches its controls: set_ chooses the code a named
// call returns, log_ gives the calls the engine saw with their arguments, and reset_ clears both.
// The tests then compare that log word for word, which checks the order of the calls as well as
// the chains passed.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(widget_.OpenPath(FixturePath("scripted")).ok());
    // The controls can be looked up only after OpenPath, since Control finds nothing in a library
    // that is not loaded.
    set_ = Control<void (*)(const char*, int)>("scripted", "fixtureSet");
    log_ = Control<const char* (*)()>("scripted", "fixtureLog");
    reset_ = Control<void (*)()>("scripted", "fixtureReset");
    exec_frees_ = Control<int (*)()>("scripted", "fixtureExecFreeCalls");
    ASSERT_TRUE(set_ && log_ && reset_ && exec_frees_);
    reset_();
  }
  const RegisteredActions& act() { return actions_; }
  std::string Log() { return log_(); }

  // Creates a session and returns a message holding only its handle, ready for the other actions.
  // The create call adds a line to the engine's log, so a test comparing the whole log must call
  // reset_ afterwards.
  ActMsg Session() {
    instance::ActResult r = act().engineCreate("sid", ActMsg{});
    EXPECT_EQ(r.code, 0);
    ActMsg m;
    m.WrapperHdl = r.resp.WrapperHdl;
    return m;
  }

  bool async_ = false;
  // The lambda reads async_ through this when the mode is asked for, so a test can switch to
  // asynchronous mode after the widget has been built. widget_ must stay declared before actions_,
  // which is constructed from it.
  WidgetC widget_{ActionOptions{[this] { return async_; }, nullptr}};
  RegisteredActions actions_{widget_};
  void (*set_)(const char*, int) = nullptr;
  const char* (*log_)() = nullptr;
  void (*reset_)() = nullptr;
  int (*exec_frees_)() = nullptr;
};

TEST_F(ScriptedTest, InitInstallsBothCallbacksFirstAndPassesTheConfiguration) {
  EXPECT_EQ(act().engineInit({{"a", "1"}, {"b", std::string("x\0y", 3)}}).code, 0);
  // The number in parentheses is the vlen the engine received. The value with an embedded NUL
  // arrives as 3 bytes, which shows that the configuration is not cut at the NUL.
  EXPECT_EQ(Log(), "setctrl 0\nsetctrl 2\ninit {a=1(1),b=x\\0y(3)}\n");
  reset_();
  EXPECT_EQ(act().engineInit({}).code, 0);
  EXPECT_EQ(Log(), "setctrl 0\nsetctrl 2\ninit NULL\n");  // empty configuration: NULL chain

  // The callbacks the engine received are the service's.
  auto meter = Control<int (*)(const char*, const char*, int)>("scripted", "fixtureCallMeter");
  auto trace =
      Control<int (*)(const char*, const char*, const char*)>("scripted", "fixtureCallTrace");
  // No handlers are installed in this test, so both callbacks answer 10008, and the trace callback
  // must also cope with null arguments.
  EXPECT_EQ(meter("nobody", "k", 1), 10008);
  EXPECT_EQ(trace(nullptr, nullptr, nullptr), 10008);
}

TEST_F(ScriptedTest, NonZeroCodesBecomeErrorsWithTheEngineText) {
  ActMsg s = Session();
  // Each case pairs a script key with the action it affects. "destroy" appears twice because
  // engineExcp ends in the engine's destroy call and so fails with the same scripted code.
  struct Case {
    const char* key;
    std::function<instance::ActResult()> run;
  } cases[] = {
      {"load", [&] { return act().engineLoadRes("sid", s); }},
      {"unload", [&] { return act().engineUnloadRes("sid", s); }},
      {"write", [&] { return act().engineWrite("sid", s); }},
      {"read", [&] { return act().engineRead("sid", s); }},
      {"destroy", [&] { return act().engineDestroy("sid", s); }},
      {"destroy", [&] { return act().engineExcp("sid", s); }},
      {"exec", [&] { return act().engineOnceExec("sid", s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    set_(c.key, 6);
    instance::ActResult r = c.run();
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err.text(), "scripted error 6");
    EXPECT_TRUE(r.resp.DeliverData.empty());
    set_(c.key, 99);  // wrapperError(99) gives NULL: an error with an empty text
    r = c.run();
    EXPECT_EQ(r.code, 99);
    EXPECT_FALSE(r.err.nil());
    EXPECT_EQ(r.err.text(), "");
    // Back to 0, the same action must succeed again: an error belongs to one call and leaves
    // nothing behind.
    set_(c.key, 0);
    EXPECT_TRUE(c.run().err.nil());
  }
  set_("fini", 8);
  instance::ActStatus f = act().engineFini();
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(f.err.text(), "scripted error 8");
}

TEST_F(ScriptedTest, NullTextsReadAsEmpty) {
  EXPECT_EQ(widget_.Version(), "");
  ActMsg s = Session();
  instance::ActResult d = act().engineDebug("sid", s);
  EXPECT_EQ(d.code, 0);
  EXPECT_TRUE(d.err.nil());
  EXPECT_EQ(d.resp.Debug, "");
}

TEST_F(ScriptedTest, CreateFailsOnAnErrorCellEvenWithAHandle) {
  ActMsg req;
  req.Params = {{"p", "v"}};
  req.PersonIds = {3, 4};
  // The engine returns a handle and also sets the error cell to 5. The cell decides, so the caller
  // gets the error and no handle.
  set_("create_err", 5);
  instance::ActResult r = act().engineCreate("sid", req);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err.text(), "scripted error 5");
  EXPECT_FALSE(r.resp.WrapperHdl.has_value());
  // ids=3,4/2 shows the person ids followed by their count.
  EXPECT_EQ(Log(), "create tag=sid cb=0 ids=3,4/2 params={p=v(1)}\n");

  // Also drops the scripted create_err; otherwise code 5 would still apply to the next create.
  reset_();
  set_("create_null", 1);  // NULL handle, cell left at 0: a failure with code 0
  r = act().engineCreate("sid", ActMsg{});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.text(), "scripted error 0");
  EXPECT_FALSE(r.resp.WrapperHdl.has_value());
  EXPECT_EQ(Log(), "create tag=sid cb=0 ids=NULL/0 params=NULL\n");
}

TEST_F(ScriptedTest, WriteAndLoadBuildExactChains) {
  ActMsg s = Session();
  s.DeliverData = {
      DataMeta{"a", std::string("\x01\x00", 2), DataAudio, DataBegin, 4, {{"rate", "16000"}}},
      DataMeta{"t", "", DataText, DataEnd, 5, {}}};
  // Removes the create line logged by Session, so the comparison below starts at the first write.
  reset_();
  EXPECT_EQ(act().engineWrite("sid", s).code, 0);
  // A write without items still reaches the engine, with a null chain in place of an empty item.
  s.DeliverData.clear();
  EXPECT_EQ(act().engineWrite("sid", s).code, 0);
  ActMsg res;
  res.PsrKey = "key";
  res.PsrData = "bytes";
  res.PsrDesc = {{"d", "1"}};
  res.PsrId = 9;
  EXPECT_EQ(act().engineLoadRes("sid", res).code, 0);
  EXPECT_EQ(act().engineUnloadRes("sid", res).code, 0);
  // In each item t is the numeric type and s the numeric status: the audio item shows t1 s0, and
  // the resource shows t4 because BuildResourceItem sets DataPer. The frame numbers 4 and 5 appear
  // nowhere, as a DataList is not given them. Unloading passes only the id.
  EXPECT_EQ(Log(),
            "write hdl [a t1 s0 len2 \x01\\0 {rate=16000(5)}][t t0 s2 len0  NULL]\n"
            "write hdl NULL\n"
            "load 9 [key t4 s0 len5 bytes {d=1(1)}]\n"
            "unload 9\n");
}

TEST_F(ScriptedTest, ReadCopiesTheEngineChainCuttingDescriptionsToVlen) {
  ActMsg s = Session();
  instance::ActResult r = act().engineRead("sid", s);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.resp.DeliverData.size(), 2u);
  const DataMeta& a = r.resp.DeliverData[0];
  EXPECT_EQ(a.DataId, "r1");
  EXPECT_EQ(a.Data, "abc");
  EXPECT_EQ(a.DataType, DataAudio);
  EXPECT_EQ(a.DataStatus, DataContinue);
  // The read path uses vlen, so the description comes back as "ra"; text lying beyond vlen is
  // dropped.
  EXPECT_EQ(a.DataDesc, (std::map<std::string, std::string>{{"enc", "ra"}}));
  const DataMeta& b = r.resp.DeliverData[1];
  EXPECT_EQ(b.DataId, "");  // NULL name
  EXPECT_EQ(b.Data, "");    // len 0, NULL data
  EXPECT_EQ(b.DataStatus, DataEnd);
  // The result pointer must already be null when the engine is entered. An engine that sets
  // nothing then reads as an empty result, as the next step checks.
  EXPECT_NE(Log().find("read hdl place=NULL"), std::string::npos);

  set_("read_empty", 1);  // the engine leaves the place NULL
  r = act().engineRead("sid", s);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.resp.DeliverData.empty());
}

TEST_F(ScriptedTest, OneShotCopiesThenGivesTheChainBack) {
  ActMsg req;
  req.Params = {{"ctrl", "x"}};
  req.DeliverData = {DataMeta{"in", "abc", DataText, DataOnce, 1, {}}};
  instance::ActResult r = act().engineOnceExec("sid-9", req);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.resp.DeliverData.size(), 1u);
  // These values are checked after the engine has taken its chain back, so they must be copies and
  // not pointers into it.
  EXPECT_EQ(r.resp.DeliverData[0].DataId, "once");
  EXPECT_EQ(r.resp.DeliverData[0].Data, "xyz");
  EXPECT_EQ(r.resp.DeliverData[0].DataDesc.at("k"), "v");
  EXPECT_EQ(r.resp.DeliverData[0].DataStatus, DataOnce);
  EXPECT_EQ(exec_frees_(), 1);
  EXPECT_EQ(Log(),
            "exec tag=sid-9 ids=NULL/0 params={ctrl=x(1)} items=[in t0 s3 len3 abc NULL]\n"
            "execfree tag=sid-9 same\n");

  set_("exec", 3);  // a failing execution never reaches wrapperExecFree
  r = act().engineOnceExec("sid-9", req);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(exec_frees_(), 1);
}

TEST_F(ScriptedTest, AsynchronousModePassesTheCallbackAndKeepsTheTag) {
  // From here on the same actions take the asynchronous route: the log shows cb=1, and execasync
  // in place of exec.
  async_ = true;
  instance::ActResult c = act().engineCreate("sid-a", ActMsg{});
  EXPECT_EQ(c.code, 0);
  ActMsg req;
  req.PersonIds = {1};
  instance::ActResult r = act().engineOnceExec("sid-b", req);
  EXPECT_EQ(r.code, 0);
  // Success only means that the engine accepted the request; results would come through the
  // callback, so there is no chain to copy or give back.
  EXPECT_TRUE(r.resp.DeliverData.empty());
  EXPECT_EQ(exec_frees_(), 0);
  EXPECT_EQ(Log(),
            "create tag=sid-a cb=1 ids=NULL/0 params=NULL\n"
            "execasync tag=sid-b cb=1 timeout=0 ids=1/1 params=NULL items=NULL\n");
  // One tag from the create and one from the one-shot call. The engine may still use either in a
  // later delivery, so neither is freed when its call returns.
  EXPECT_EQ(async_tags::Count(), 2u);
  widget_.Close();  // after the engine stopped, the kept tags are freed
  EXPECT_EQ(async_tags::Count(), 0u);
}

// Records the deadlock detector's brackets.
class RecordingBracket : public CallBracketHook {
 public:
  // Sequential ids make the pairing visible in the records: "id0+ id0-" is one call begun and
  // ended.
  std::string GenerateUuid() override { return "id" + std::to_string(next_++); }
  void CallCgo(const std::string& id, CallType kind) override {
    records += id + (kind == Begin ? "+" : "-") + " ";
  }
  std::string records;
  int next_ = 0;
};

TEST_F(ScriptedTest, BracketedActionsOfferStartAndEndRecords) {
  RecordingBracket hook;
  // The hook is installed globally but lives on this test's stack, so it has to be removed again
  // before the test returns.
  SetCallBracketHook(&hook);
  (void)act().engineInit({});
  (void)act().engineFini();
  (void)engineError(1);
  EXPECT_EQ(hook.records, "");  // init, fini and the text look-ups are not bracketed
  ActMsg s = Session();
  // The first id is still id0, so the calls above did not even ask for one.
  EXPECT_EQ(hook.records, "id0+ id0- ");
  hook.records.clear();
  (void)act().engineWrite("sid", s);
  (void)act().engineRead("sid", s);
  (void)act().engineDebug("sid", s);
  (void)act().engineLoadRes("sid", s);
  (void)act().engineUnloadRes("sid", s);
  (void)act().engineOnceExec("sid", s);
  EXPECT_EQ(hook.records, "id1+ id1- id2+ id2- id3+ id3- id4+ id4- id5+ id5- id6+ id6- ");
  hook.records.clear();
  (void)act().engineExcp("sid", s);  // its own bracket around destroy's
  // The order shows the nesting: id7 opens, id8 opens and closes inside it, then id7 closes.
  EXPECT_EQ(hook.records, "id7+ id8+ id8- id7- ");
  hook.records.clear();
  set_("write", 3);  // a failing call still ends its bracket
  (void)act().engineWrite("sid", s);
  EXPECT_EQ(hook.records, "id9+ id9- ");
  SetCallBracketHook(nullptr);
}

// Counts what reaches the metering and trace handlers.
class LiveSessions : public CtrlHandlers {
 public:
  // The meter refusal equals the answer given with no handlers installed, so only the 0 for "live"
  // proves that the call got here. The trace refusal, 10101, is distinct by itself.
  int MeterCtrl(const std::string& hdl, const std::string&, int) override {
    return hdl == "live" ? 0 : 10008;
  }
  int TraceCtrl(const std::string& hdl, const std::string&, const std::string&) override {
    return hdl == "live" ? 0 : 10101;
  }
};

TEST_F(ScriptedTest, EngineCallbacksReachTheInstalledHandlers) {
  (void)act().engineInit({});
  // Works only after engineInit, which is what gives the engine its callbacks.
  auto meter = Control<int (*)(const char*, const char*, int)>("scripted", "fixtureCallMeter");
  auto trace =
      Control<int (*)(const char*, const char*, const char*)>("scripted", "fixtureCallTrace");
  LiveSessions sessions;
  SetCtrlHandlers(&sessions);
  EXPECT_EQ(meter("live", "k", 1), 0);
  EXPECT_EQ(meter("other", "k", 1), 10008);
  EXPECT_EQ(trace("live", "k", "v"), 0);
  EXPECT_EQ(trace("old", "k", "v"), 10101);
  // The handler object is local, so the global pointer to it must be cleared before it goes out of
  // scope.
  SetCtrlHandlers(nullptr);
}

// Runs an engine that answers from its own threads, with asynchronous mode fixed on. Tests open a
// queue under the handle text, start calls through the actions and take the deliveries from that
// queue. last_ret_ reads what the service's callback answered to the engine's latest delivery.
class AsyncEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(widget_.OpenPath(FixturePath("async")).ok());
    last_ret_ = Control<int (*)()>("async", "fixtureLastRet");
    ASSERT_NE(last_ret_, nullptr);
  }
  const RegisteredActions& act() { return actions_; }

  WidgetC widget_{ActionOptions{[] { return true; }, nullptr}};
  RegisteredActions actions_{widget_};
  int (*last_ret_)() = nullptr;
};

TEST_F(AsyncEngineTest, StreamingResultsArriveFromTheEngineThread) {
  // The queue is opened before the session exists and under the same text, so that it is in place
  // before the engine can deliver anything.
  instance::ChanResult q = instance::AllocChan("sess-1");
  ASSERT_NE(q.amc, nullptr);
  instance::ActResult c = act().engineCreate("sess-1", ActMsg{});
  ASSERT_EQ(c.code, 0);
  ActMsg s;
  s.WrapperHdl = c.resp.WrapperHdl;

  ActMsg w = s;
  w.DeliverData = {DataMeta{"audio", "pcm", DataAudio, DataContinue, 1, {}}};
  ASSERT_EQ(act().engineWrite("sess-1", w).code, 0);
  w.DeliverData = {DataMeta{"audio", "end", DataAudio, DataEnd, 2, {}}};
  ASSERT_EQ(act().engineWrite("sess-1", w).code, 0);

  // Pop and not TryPop: the delivery comes from another thread, at a moment the test doesn't
  // control.
  auto first = q.amc->Pop();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->DeliverData.size(), 1u);
  EXPECT_EQ(first->DeliverData[0].Data, "pcm");
  EXPECT_EQ(first->DeliverData[0].DataDesc.at("note"), "abc");  // whole on the callback path
  auto last = q.amc->Pop();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->DeliverData[0].DataStatus, DataEnd);
  EXPECT_FALSE(q.amc->Pop().has_value());  // released after the last delivery

  // A later delivery for the handle is refused.
  w.DeliverData = {DataMeta{"audio", "late", DataAudio, DataContinue, 3, {}}};
  // The write itself succeeds although its result will be refused; the refusal goes to the engine,
  // as the callback's return value.
  ASSERT_EQ(act().engineWrite("sess-1", w).code, 0);
  ASSERT_EQ(act().engineDestroy("sess-1", s).code, 0);  // waits for the engine's deliveries
  // Meaningful only after the destroy above. Read earlier, it could still hold the answer to a
  // previous delivery.
  EXPECT_EQ(last_ret_(), -1);
  EXPECT_EQ(async_tags::Count(), 0u);
}

TEST_F(AsyncEngineTest, ErrorDeliveryCarriesTheEngineTextAndReleases) {
  instance::ChanResult q = instance::AllocChan("sess-2");
  instance::ActResult c = act().engineCreate("sess-2", ActMsg{});
  ASSERT_EQ(c.code, 0);
  ActMsg w;
  w.WrapperHdl = c.resp.WrapperHdl;
  w.DeliverData = {DataMeta{"err", "", DataText, DataContinue, 1, {}}};
  // The write returns 0 even though the engine fails on the item; the failure arrives later, in
  // AsyncCode and AsyncErr of a queued message.
  ASSERT_EQ(act().engineWrite("sess-2", w).code, 0);
  auto m = q.amc->Pop();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AsyncCode, 4);
  EXPECT_EQ(m->AsyncErr.text(), "async error four");
  EXPECT_FALSE(q.amc->Pop().has_value());
  // After an error delivery the handle text no longer leads to a queue, yet the engine's session
  // still exists and has to be destroyed.
  EXPECT_EQ(instance::QueryChan("sess-2").err, instance::errInvalid);
  ASSERT_EQ(act().engineDestroy("sess-2", w).code, 0);
}

TEST_F(AsyncEngineTest, OneShotResultArrivesLater) {
  instance::ChanResult q = instance::AllocChan("once-1");
  ActMsg req;
  req.Params = {{"ctrl", "later"}};
  instance::ActResult r = act().engineOnceExec("once-1", req);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.resp.DeliverData.empty());
  auto m = q.amc->Pop();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->DeliverData.size(), 1u);
  EXPECT_EQ(m->DeliverData[0].DataId, "result");
  EXPECT_EQ(m->DeliverData[0].Data, "later");
  EXPECT_EQ(m->DeliverData[0].DataStatus, DataOnce);
  EXPECT_FALSE(q.amc->Pop().has_value());
  EXPECT_EQ(act().engineFini().code, 0);  // joins the engine's threads
  // Checked after fini because the tag may still be in use by an engine thread until those threads
  // have been joined.
  EXPECT_EQ(async_tags::Count(), 0u);
}

// Two one-shot requests under one handle text; the first one's request gives up (its queue
// closes, as the worker does after its wait) before the engine answers it. Each answer reaches
// only its own request, and every tag is freed once (ASan checks the engine's late use of them).
TEST_F(AsyncEngineTest, LateOneShotAnswerReachesOnlyItsOwnRequest) {
  auto deliver = Control<int (*)()>("async", "fixtureDeliverHeld");
  ASSERT_NE(deliver, nullptr);
  ActMsg req;
  req.Params = {{"ctrl", "hold:first"}};
  instance::ChanResult q1 = instance::AllocChan("same");
  ASSERT_EQ(act().engineOnceExec("same", req).code, 0);
  // The engine still holds the first tag, so it can't be freed together with the queue; it is
  // counted as abandoned until its answer comes or the engine closes.
  instance::AsyncChans().FreeChanIf("same", q1.amc);  // the first request is gone
  EXPECT_EQ(instance::AsyncChans().AbandonedTags(), 1u);

  // The second queue has the same handle text as the first, so text alone can't tell which request
  // an answer belongs to. Matching by text would put "first" into this queue.
  instance::ChanResult q2 = instance::AllocChan("same");
  req.Params = {{"ctrl", "hold:second"}};
  ASSERT_EQ(act().engineOnceExec("same", req).code, 0);

  EXPECT_EQ(deliver(), -1);  // the first answer, late: dropped, its tag freed
  EXPECT_EQ(instance::AsyncChans().AbandonedTags(), 0u);
  EXPECT_FALSE(q2.amc->TryPop().has_value());
  EXPECT_EQ(deliver(), 0);  // the second answer, to the second request only
  // TryPop is enough here: the held answer is delivered within deliver(), so the message is
  // already queued when it returns.
  auto m = q2.amc->TryPop();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->DeliverData.size(), 1u);
  EXPECT_EQ(m->DeliverData[0].Data, "second");
  EXPECT_FALSE(q1.amc->TryPop().has_value());
  EXPECT_EQ(async_tags::Count(), 0u);
}

// An engine that never answers keeps the abandoned request's tag only until it is closed.
TEST_F(AsyncEngineTest, UnansweredOneShotTagIsFreedWhenTheEngineCloses) {
  ActMsg req;
  req.Params = {{"ctrl", "hold"}};
  instance::ChanResult q = instance::AllocChan("never");
  ASSERT_EQ(act().engineOnceExec("never", req).code, 0);
  instance::AsyncChans().FreeChanIf("never", q.amc);
  EXPECT_EQ(instance::AsyncChans().AbandonedTags(), 1u);
  EXPECT_EQ(act().engineFini().code, 0);
  // The tag may go only once the engine can no longer answer with it, so the count is checked
  // after fini and close.
  widget_.Close();
  EXPECT_EQ(async_tags::Count(), 0u);  // LSan: nothing left behind either
}

// Runs in the death-test child: opens the crashing engine and writes to it.
void WriteToCrashingEngine() {
  WidgetC w;
  if (!w.OpenPath(FixturePath("crash")).ok()) std::exit(0);  // not opened: no death, test fails
  ActMsg m;
  m.DeliverData = {DataMeta{"a", "b", DataText, DataBegin, 0, {}}};
  (void)RegisteredActions(w).engineWrite("h", m);
}

// A crashing engine takes down only the process that runs it (here a death-test child).
TEST(CrashingEngineDeathTest, FaultInThePluginEndsTheProcess) {
  // In this style googletest starts the test program afresh for the child instead of only forking,
  // which matters when earlier tests may have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches whatever is printed, so just the manner of ending counts. A child
  // that exits with code 0 does not pass as a death.
  EXPECT_DEATH(WriteToCrashingEngine(), "");
}

}  // namespace
}  // namespace vemor::widget
